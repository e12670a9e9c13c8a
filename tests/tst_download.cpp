/*
 * Runs downloads through a real Update_Run against local servers and judges them by the log lines,
 * the outcome and the files left on disk. The servers and their site directory are set up once and
 * shared by the tests, while sandbox, run and probe are built anew for each data row. A typical
 * test starts a fetch, lets the event loop turn in wait_until_done() until enough ending lines are
 * logged, then compares the stored bytes with what was served. The fault server supplies broken,
 * endless and redirecting answers, and nginx the ordinary http, https and HTTP/2 ones.
 */
#include "engine/update_run.h"
#include "engine/transfer_pool.h"
#include "support/fault_server.h"
#include "support/local_nginx.h"
#include "support/run_probe.h"
#include "support/sandbox.h"

#include <QDir>
#include <QtTest>

namespace {

// Makes the same bytes for the same size, so a test can call it again for the expected content
// instead of keeping a copy. Byte 1 is 7919 >> 3 = 989, cut to its low eight bits, 221. The
// product is computed as qint64 because 300000 * 7919 is about 2.4 billion, more than an int
// holds.
QByteArray pattern(int size)
{
    // Left unfilled because the loop writes each byte before anything reads it.
    QByteArray bytes(size, Qt::Uninitialized);
    char *data = bytes.data();
    for (int i = 0; i < size; ++i)
        data[i] = char((qint64(i) * 7919) >> 3);
    return bytes;
}

// Reads the process's peak resident memory from Linux's /proc. A line such as "VmHWM:   51200 kB"
// loses its six-character label, is trimmed and split at the space, which gives 51200. Where no
// such line is found the result is -1.
qint64 peak_memory_kb()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Written under the target name before a download that must fail, then compared afterwards: any
// change means the failed transfer touched the stored file.
const QString old_content = "the old file, kept on failure";

} // namespace

// Qt Test calls the private slots: initTestCase() once, then init() and cleanup() around each data
// row. State in the servers, such as routes and hit counts, therefore carries over from row to
// row, while log lines and stored files do not.
class Tst_Download : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scheme_test_data();
    void scheme_test();
    void unusable_names_data();
    void unusable_names();
    void stores_under_decoded_name_data();
    void stores_under_decoded_name();
    void https_with_trusted_ca();
    void failures_keep_the_old_file_data();
    void failures_keep_the_old_file();
    void redirect_chain_is_followed_data();
    void redirect_chain_is_followed();
    void progress_line_data();
    void progress_line();
    void progress_without_a_length();
    void encoded_body_is_stored_as_sent();
    void web_ini_is_handed_over_data();
    void web_ini_is_handed_over();
    void failed_web_ini_stops_the_check();
    void button_during_web_ini();
    void large_file_streams_to_disk_data();
    void large_file_streams_to_disk();

private:
    void wait_until_done(int count = 1, int timeout_ms = 20000);
    // Needs a live box, so it can be called only between init() and cleanup().
    QString target_dir() const { return box->root() + "/TEMP/Download"; }

    // Document root of the nginx servers. Declared before them so that it is destroyed after them,
    // and the directory is still there while they shut down.
    QTemporaryDir site;
    std::unique_ptr<Local_Nginx> http;
    std::unique_ptr<Local_Nginx> https;
    std::unique_ptr<Local_Nginx> untrusted; // its CA is never trusted
    Fault_Server faults;
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Update_Run> run;
    std::unique_ptr<Run_Probe> probe;
};

// Builds the site, starts the servers and registers the shared routes. If a check fails here, Qt
// Test runs none of the tests, so they may take running servers for granted.
void Tst_Download::initTestCase()
{
    QDir().mkpath(site.path() + "/dir");
    QFile small(site.path() + "/dir/inf_App_win.ini");
    small.open(QIODevice::WriteOnly);
    small.write("[Current]\nEdition=W0002\n");
    small.close();
    QFile spaced(site.path() + "/dir/with space.bin");
    spaced.open(QIODevice::WriteOnly);
    spaced.write(pattern(300000));
    spaced.close();

    QString error;
    // Has to be running before https is created, because its base URL is written into the https
    // server's redirect rule.
    http = std::make_unique<Local_Nginx>(site.path());
    QVERIFY2(http->start(&error), qPrintable(error));
    // https that sends its clients back to plain http: never followed
    https = std::make_unique<Local_Nginx>(site.path(), Local_Nginx::Scheme::Https,
                                          "location = /to-http.bin { return 302 " + http->base_url() +
                                              "/dir/inf_App_win.ini; }");
    QVERIFY2(https->start(&error), qPrintable(error));
    // Called for this server and not for the next one. That difference alone makes the "untrusted
    // certificate" row fail where https_with_trusted_ca() succeeds.
    https->trust_ca();
    untrusted = std::make_unique<Local_Nginx>(site.path(), Local_Nginx::Scheme::Https);
    QVERIFY2(untrusted->start(&error), qPrintable(error));

    faults.route("/404.bin", {404, "missing", Fault_Server::Mode::Normal, {}});
    faults.route("/500.bin", {500, "broken", Fault_Server::Mode::Normal, {}});
    faults.route("/truncated.bin", {200, pattern(100000), Fault_Server::Mode::Truncate, {}});
    faults.route("/dropped.bin", {200, {}, Fault_Server::Mode::Drop, {}});
    faults.route("/stalled.bin", {200, pattern(100000), Fault_Server::Mode::Stall, {}});
    faults.route("/endless.bin", {200, {}, Fault_Server::Mode::Endless_Headers, {}});
    faults.route("/flood.bin", {500, {}, Fault_Server::Mode::Flood, {}, true});
    faults.route("/flood-401.bin", {401, {}, Fault_Server::Mode::Flood, {}, true});
    faults.route("/flood-redirect.bin", {302, {}, Fault_Server::Mode::Flood, "/final/flooded.bin", true});
    // Two hops lead to the final file: hop1 answers 302 to hop2, and hop2 answers 302 to
    // /final/file.bin. The 302 routes name their target in the fourth field.
    faults.route("/hop1/file.bin", {302, {}, Fault_Server::Mode::Normal, "/hop2/file.bin"});
    faults.route("/hop2/file.bin", {302, {}, Fault_Server::Mode::Normal, "/final/file.bin"});
    faults.route("/final/file.bin", {200, "redirected body", Fault_Server::Mode::Normal, {}});
    faults.route("/final/flooded.bin", {200, "redirected body", Fault_Server::Mode::Normal, {}});
    // Redirects to itself, so no body is ever reached and the transfer can end only by giving up.
    faults.route("/loop/file.bin", {302, {}, Fault_Server::Mode::Normal, "/loop/file.bin"});
}

// Gives each data row its own sandbox, run and log. The order matters: the run is built on the
// sandbox's root, and the probe on the run, before any fetch is started.
void Tst_Download::init()
{
    box = std::make_unique<Sandbox>("App");
    run = std::make_unique<Update_Run>(box->root());
    run->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    // Short, so that the rows whose server stops sending end in a failure well inside the 20
    // seconds wait_until_done() allows.
    run->set_transfer_timeout(1000);
    probe = std::make_unique<Run_Probe>(*run);
}

// Tears down in the reverse order of init(). Left to the assignments in init(), the old sandbox
// would be destroyed while the old run still worked in it, and each new object would be built
// before its predecessor was gone.
void Tst_Download::cleanup()
{
    probe.reset();
    run.reset();
    box.reset();
}

// Waits until at least `count` downloads have ended, whether stored, failed or refused for lack of
// a file name. The count covers the whole log of the current row, not just what came after the
// call: a test that starts two fetches passes 2. Success is not implied, so callers check the
// result themselves.
void Tst_Download::wait_until_done(int count, int timeout_ms)
{
    auto ended = [this] {
        int n = 0;
        for (const QString &line : probe->lines)
            if (line.endsWith(" download finished!") || line.startsWith("Download failed: ") ||
                line.startsWith("The URL names no file"))
                ++n;
        return n;
    };
    // The macro keeps the event loop running between polls, which is what lets the transfers
    // proceed, and calls ended() afresh each time. On a timeout it records the failure and returns
    // from this function only.
    QTRY_VERIFY_WITH_TIMEOUT(ended() >= count, timeout_ms);
}

// `accepted` says that the address passes the first check on its style, not that it can be
// fetched. The httpsx row passes that check and fails later, with the reason given in `because`.
void Tst_Download::scheme_test_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("because"); // the failure's reason, where the address itself is at fault
    // Port 1 on the local host is used as one where nothing listens, so the accepted rows end
    // quickly with a refused connection.
    QTest::newRow("http") << "http://127.0.0.1:1/a.bin" << true << QString();
    QTest::newRow("HTTP capitals") << "HTTP://127.0.0.1:1/a.bin" << true << QString();
    QTest::newRow("https") << "https://127.0.0.1:1/a.bin" << true << QString();
    QTest::newRow("ftp") << "ftp://127.0.0.1/a.bin" << false << QString();
    QTest::newRow("empty") << "" << false << QString();
    QTest::newRow("file") << "file:///etc/passwd" << false << QString();
    QTest::newRow("another scheme that starts with https")
        << "httpsx://127.0.0.1:1/a.bin" << true << "only http and https addresses are fetched";
    // Not a URL at all: named as written, not as the empty text an invalid URL gives.
    QTest::newRow("port out of range") << "http://127.0.0.1:99999/a.bin" << true
                                       << "the address is not a valid URL";
}

void Tst_Download::scheme_test()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QFETCH(QString, because);
    run->fetch(url, box->updater_dir() + "/Download");
    // Checked straight after fetch(), before the event loop runs again, so the style refusal has
    // to be logged before fetch() returns.
    QCOMPARE(probe->has("Unvalid url style! (should be http or https)"), !accepted);
    if (accepted)
        wait_until_done(); // connection refused on port 1
    if (!because.isEmpty())
        QVERIFY2(probe->has("Download failed: " + url + " (" + because + ")"), qPrintable(probe->lines.join('\n')));
}

// `refusals` counts log lines over two calls, since the test asks for each address once by fetch()
// and once by fetch_web_ini(). A name that cannot be used thus gives 2, and a usable one 0.
void Tst_Download::unusable_names_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("refusals");
    QTest::newRow("trailing slash") << "/dir/" << 2;
    QTest::newRow("dot dot") << "/dir/%2E%2E" << 2;
    // Decoded, the last segment reads "../../escape". It is not refused, so the test checks where
    // a file might have landed instead.
    QTest::newRow("encoded slashes name the last segment only") << "/dir/..%2F..%2Fescape" << 0;
}

void Tst_Download::unusable_names()
{
    QFETCH(QString, url);
    QFETCH(int, refusals);
    run->fetch(http->base_url() + url, target_dir());
    run->fetch_web_ini(http->base_url() + url, target_dir(), false);
    QCOMPARE(probe->lines.filter("The URL names no file to store: ").size(), refusals);
    // Nothing was refused, so both calls started a transfer and two endings are due, be they
    // successes or failures.
    if (refusals == 0)
        wait_until_done(2);
    // The target is TEMP/Download under the root, so one step up would give TEMP/escape and two
    // steps up escape in the root itself.
    QVERIFY(!QFile::exists(box->root() + "/escape") && !QFile::exists(box->root() + "/TEMP/escape"));
}

void Tst_Download::stores_under_decoded_name_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("to_dir_suffix");
    QTest::addColumn<QString>("stored");
    QTest::newRow("query and fragment") << "/dir/inf_App_win.ini?x=1#frag"
                                        << ""
                                        << "inf_App_win.ini";
    // The suffix is added to the target directory, which must work the same with or without a
    // closing slash.
    QTest::newRow("trailing slash on the directory") << "/dir/inf_App_win.ini"
                                                     << "/"
                                                     << "inf_App_win.ini";
    QTest::newRow("percent-encoded space") << "/dir/with%20space.bin"
                                           << ""
                                           << "with space.bin";
}

// Checks one stored file from four sides: its bytes against the site's original, the MD5 in the
// log, a progress line that reaches the full size, and the directory listing. For the 300000-byte
// file that line starts "downloaded 300000 bytes 100 %".
void Tst_Download::stores_under_decoded_name()
{
    QFETCH(QString, path);
    QFETCH(QString, to_dir_suffix);
    QFETCH(QString, stored);
    run->fetch(http->base_url() + path, target_dir() + to_dir_suffix);
    wait_until_done();
    QVERIFY2(probe->has(stored + " download finished!"), qPrintable(probe->lines.join('\n')));
    QFile original(site.path() + "/dir/" + stored);
    original.open(QIODevice::ReadOnly);
    const QByteArray expected = original.readAll();
    QCOMPARE(box->read("TEMP/Download/" + stored), expected);
    QVERIFY(probe->has(Sandbox::md5(expected)));
    QVERIFY(probe->has_starting("downloaded " + QString::number(expected.size()) + " bytes 100 %"));
    QCOMPARE(QDir(target_dir()).entryList(QDir::Files), QStringList(stored)); // no temporary left
}

void Tst_Download::https_with_trusted_ca()
{
    run->fetch_web_ini(https->base_url() + "/dir/with%20space.bin", target_dir());
    wait_until_done();
    QVERIFY2(probe->has("with space.bin download finished!"), qPrintable(probe->lines.join('\n')));
    // Comparing with a fresh pattern() shows that the body came through TLS whole and in order.
    QCOMPARE(box->read("TEMP/Download/with space.bin"), pattern(300000));
}

// `reason` is a piece of text the failure line must contain. An empty one is contained in any
// line, so those rows require a failure without fixing its wording.
void Tst_Download::failures_keep_the_old_file_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("reason");
    QTest::newRow("404") << "FAULTS/404.bin"
                         << "HTTP status 404";
    QTest::newRow("500") << "FAULTS/500.bin"
                         << "HTTP status 500";
    QTest::newRow("truncated body") << "FAULTS/truncated.bin"
                                    << "";
    QTest::newRow("dropped connection") << "FAULTS/dropped.bin"
                                        << "";
    QTest::newRow("stall") << "FAULTS/stalled.bin"
                           << "no data arrived";
    // Bytes that never finish the headers keep nothing alive: the run must still end.
    QTest::newRow("endless headers") << "FAULTS/endless.bin"
                                     << "no data arrived";
    QTest::newRow("error page without end") << "FAULTS/flood.bin"
                                            << "HTTP status 500";
    // An answer that asks for credentials is an error page like any other: cut, not held whole.
    QTest::newRow("401 page without end") << "FAULTS/flood-401.bin"
                                          << "HTTP status 401";
    QTest::newRow("redirect loop") << "FAULTS/loop/file.bin"
                                   << "";
    // The first letter is left out because contains() minds case: the text matches "Insecure
    // redirect" as well as "insecure redirect".
    QTest::newRow("https to http redirect") << "HTTPS/to-http.bin"
                                            << "nsecure redirect";
    QTest::newRow("untrusted certificate") << "UNTRUSTED/dir/inf_App_win.ini"
                                           << "";
    QTest::newRow("refused connection") << "http://127.0.0.1:1/old.bin"
                                        << "";
}

void Tst_Download::failures_keep_the_old_file()
{
    QFETCH(QString, url);
    QFETCH(QString, reason);
    // Puts the running servers' addresses in place of the capitalised words. replace() is
    // case-sensitive by default, so ordinary lower-case URL text is left alone, and the
    // refused-connection row passes through unchanged.
    url.replace("FAULTS", faults.base_url())
        .replace("UNTRUSTED", untrusted->base_url())
        .replace("HTTPS", https->base_url());
    // The old file must carry the very name the download would be stored under, here the last
    // segment of the URL: "file.bin" for the redirect loop. Under another name it would prove
    // nothing about overwriting.
    const QString name = QUrl(url).fileName();
    box->write("TEMP/Download/" + name, old_content.toUtf8());

    run->fetch_web_ini(url, target_dir());
    wait_until_done();
    const QStringList lines = probe->lines.filter("Download failed: ");
    // Exactly one line: a failure has to be reported, and not twice.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(reason), qPrintable(lines[0]));
    QVERIFY(!probe->has(name + " download finished!"));
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    QCOMPARE(box->read("TEMP/Download/" + name), old_content.toUtf8());
    // With only the seeded file listed, the partial body did not stay behind under a temporary
    // name either.
    QCOMPARE(QDir(target_dir()).entryList(QDir::Files), QStringList(name));
}

void Tst_Download::redirect_chain_is_followed_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("final");
    QTest::newRow("two hops") << "/hop1/file.bin" << QByteArray("/final/file.bin");
    // A redirect's body is dropped: one without end is cut, and the redirect followed all the same.
    QTest::newRow("redirect page without end") << "/flood-redirect.bin" << QByteArray("/final/flooded.bin");
}

void Tst_Download::redirect_chain_is_followed()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, final);
    // The fault server outlives the row, so its counter may already stand above zero. The test
    // compares the difference, not the total.
    const int hits = faults.hits(final);
    run->fetch(faults.base_url() + path, target_dir());
    wait_until_done();
    // The name comes from the address asked for, not from the one redirected to:
    // /flood-redirect.bin is stored as flood-redirect.bin though its body comes from
    // /final/flooded.bin.
    const QString name = QUrl(path).fileName();
    QVERIFY2(probe->has(name + " download finished!"), qPrintable(probe->lines.join('\n')));
    QCOMPARE(box->read("TEMP/Download/" + name), QByteArray("redirected body"));
    // One more hit means that the final address was requested once, with no repeat after the
    // redirect.
    QCOMPARE(faults.hits(final), hits + 1);
}

// The percentage is received * 100 / total in floating point, printed with six significant digits:
// 1000 of 3000 gives 33.3333. There is no special case for odd totals, so -1 gives 1000 * 100 / -1
// = -100000, and a zero total gives nan or inf. These rows pin that output.
void Tst_Download::progress_line_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("line");
    QTest::newRow("half") << qint64(51200) << qint64(102400) << "downloaded 51200 bytes 50 %";
    QTest::newRow("a third") << qint64(1000) << qint64(3000) << "downloaded 1000 bytes 33.3333 %";
    QTest::newRow("all") << qint64(697) << qint64(697) << "downloaded 697 bytes 100 %";
    QTest::newRow("total unknown") << qint64(1000) << qint64(-1) << "downloaded 1000 bytes -100000 %";
    QTest::newRow("nothing of nothing") << qint64(0) << qint64(0) << "downloaded 0 bytes nan %";
    QTest::newRow("some of nothing") << qint64(5) << qint64(0) << "downloaded 5 bytes inf %";
}

void Tst_Download::progress_line()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(QString, line);
    QCOMPARE(Transfer_Pool::progress_line(received, total), line);
}

void Tst_Download::progress_without_a_length()
{
    // No length: the lines divide by what Qt reports all the same, and the body is stored whole.
    faults.route("/unsized/body.bin", {200, "twelve bytes", Fault_Server::Mode::Normal, {}, true});
    // A body that is both empty and of undeclared length must still count as a finished download.
    faults.route("/unsized/empty.bin", {200, {}, Fault_Server::Mode::Normal, {}, true});
    run->fetch(faults.base_url() + "/unsized/body.bin", target_dir());
    run->fetch(faults.base_url() + "/unsized/empty.bin", target_dir());
    wait_until_done(2);
    QVERIFY2(probe->has("body.bin download finished!") && probe->has("empty.bin download finished!"),
             qPrintable(probe->lines.join('\n')));
    QCOMPARE(box->read("TEMP/Download/body.bin"), QByteArray("twelve bytes"));
    const QStringList progress = probe->lines.filter("downloaded ");
    // Without this check the loop below would pass on an empty list.
    QVERIFY(!progress.isEmpty());
    // The pattern admits what a division by -1 or 0 can print: twelve bytes over -1 give -1200,
    // hence the optional minus, and large values may come in the form 1e+06.
    for (const QString &line : progress)
        QVERIFY2(QRegularExpression("^downloaded \\d+ bytes (-?[0-9.e+]+|nan|inf) %$").match(line).hasMatch(),
                 qPrintable(line));
}

void Tst_Download::encoded_body_is_stored_as_sent()
{
    // 100 KB that inflate to 100 MB: never inflated, so memory stays bounded whatever a server
    // claims. Nothing asked for an encoding, so what came is the file's bytes as they are.
    const QByteArray deflated = qCompress(QByteArray(100 << 20, '\0'), 9).mid(4);
    Fault_Server::Route route{200, deflated, Fault_Server::Mode::Normal, {}};
    // Labels the body as compressed, which is what would invite a client to inflate it.
    route.encoding = "deflate";
    faults.route("/deflated.bin", route);
    run->fetch(faults.base_url() + "/deflated.bin", target_dir());
    wait_until_done();
    QVERIFY2(probe->has("deflated.bin download finished!"), qPrintable(probe->lines.join('\n')));
    // Compared with the compressed bytes: an inflated file would be 104857600 bytes long and
    // differ.
    QCOMPARE(box->read("TEMP/Download/deflated.bin"), deflated);
}

void Tst_Download::web_ini_is_handed_over_data()
{
    QTest::addColumn<bool>("verify");
    QTest::newRow("the update check's (signature checked)") << true;
    QTest::newRow("another (no signature)") << false;
}

// The signal is expected once with either value of `verify`. The log must also show the blank
// line, the heading and the finished line in that order, though other lines may stand between
// them.
void Tst_Download::web_ini_is_handed_over()
{
    QFETCH(bool, verify);
    // Set up before the fetch, so that no emission can be missed.
    QSignalSpy spy(run.get(), &Update_Run::web_ini_fetched);
    run->fetch_web_ini(http->base_url() + "/dir/inf_App_win.ini", target_dir(), verify);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
    QString missing;
    QVERIFY2(
        has_in_order(probe->lines, {"", "[Download-Ini]", "inf_App_win.ini download finished!"}, &missing),
        qPrintable(missing));
}

void Tst_Download::failed_web_ini_stops_the_check()
{
    run->chain_steps();
    QSignalSpy spy(run.get(), &Update_Run::web_ini_fetched);
    run->fetch_web_ini(faults.base_url() + "/404.bin", target_dir());
    wait_until_done();
    // Turns the event loop a little longer after the failure line, so that a signal or log line
    // arriving late would still be caught by the checks for their absence.
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
    QVERIFY(!probe->has("Download web ini finish."));
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
}

// Two transfers run at once in one run, one stalling and one sound. The sound one must be stored
// whole, and the failing one must leave its own directory empty.
void Tst_Download::button_during_web_ini()
{
    // The web ini stalls a while; meanwhile the user fetches another file by hand.
    faults.route("/slow/inf_App_win.ini", {200, pattern(5000), Fault_Server::Mode::Stall, {}});
    // Longer than the value set in init(), to keep the web ini pending while the other file is
    // fetched.
    run->set_transfer_timeout(1500);
    run->fetch_web_ini(faults.base_url() + "/slow/inf_App_win.ini", target_dir());
    run->fetch(http->base_url() + "/dir/with%20space.bin", box->updater_dir() + "/Download");
    // Two endings are awaited: the stalled ini's failure and the other file's success.
    wait_until_done(2);
    QCOMPARE(box->read("Update/Download/with space.bin"), pattern(300000));
    QVERIFY(!QFile::exists(target_dir() + "/inf_App_win.ini"));
    QCOMPARE(QDir(target_dir()).entryList(QDir::Files), QStringList());
}

// The sizes are 1 GiB and 512 MiB, both far above the 100 MB of growth the test allows, so a body
// held in memory could not pass for ordinary use.
void Tst_Download::large_file_streams_to_disk_data()
{
    QTest::addColumn<bool>("http2_offered");
    QTest::addColumn<qint64>("size");
    QTest::newRow("HTTP/1.1") << false << (qint64(1) << 30);
    // Over HTTP/2 Qt applies no read-buffer limit: a server that offers it must not make the
    // whole body pile up in memory.
    QTest::newRow("HTTPS, the server offering HTTP/2") << true << (qint64(512) << 20);
}

void Tst_Download::large_file_streams_to_disk()
{
    QFETCH(bool, http2_offered);
    QFETCH(qint64, size);
    // Sparse on disk, so it costs no time to make; a body held in memory would show in the peak.
    QFile big(site.path() + "/dir/big.bin");
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(size));
    big.close();
    // Declared outside the block because the server has to live until the download is over.
    std::unique_ptr<Local_Nginx> http2;
    if (http2_offered) {
        http2 = std::make_unique<Local_Nginx>(site.path(), Local_Nginx::Scheme::Https_Http2);
        QString error;
        QVERIFY2(http2->start(&error), qPrintable(error));
        http2->trust_ca();
    }
    // The peak covers the process's whole life so far, earlier tests included. Taking it just
    // before the fetch leaves only the further rise to be charged to this download.
    const qint64 before_kb = peak_memory_kb();
    run->fetch((http2 ? http2->base_url() : http->base_url()) + "/dir/big.bin", target_dir());
    // Far more time than the default 20 seconds, as up to 1 GiB has to be served and written.
    wait_until_done(1, 120000);
    // A large download may log a great many progress lines, so only the last 500 characters are
    // shown on failure.
    QVERIFY2(probe->has("big.bin download finished!"), qPrintable(probe->lines.join('\n').right(500)));
    QCOMPARE(QFileInfo(target_dir() + "/big.bin").size(), size);
    // Both readings are in kB, so dividing by 1024 gives MB: a rise of 51200 kB counts as 50.
    const qint64 growth_mb = (peak_memory_kb() - before_kb) / 1024;
    qInfo("peak memory grew by %lld MB for a %lld MB download", growth_mb, size >> 20);
#ifndef __SANITIZE_ADDRESS__ // it keeps freed blocks in quarantine: peak memory means nothing there
    QVERIFY(growth_mb < 100);
#endif
    QFile::remove(target_dir() + "/big.bin");
    // The site directory is shared with the other tests, so the big file is taken out of it here
    // and not left to cleanup(), which removes only the sandbox.
    QFile::remove(site.path() + "/dir/big.bin");
}

// Provides a main() with a core application, hence the event loop that the transfers and waits
// need, but no GUI. The moc output is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(Tst_Download)
#include "tst_download.moc"
