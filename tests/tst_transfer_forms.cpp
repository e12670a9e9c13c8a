#include "engine/transfer.h"
#include "engine/partial_sink.h"
#include "engine/update_run.h"
#include "engine/zstd_sink.h"
#include "support/local_nginx.h"
#include "support/run_probe.h"
#include "support/sandbox.h"
#include "tools/release_publisher.h"
#include "tools/zstd_packer.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTextStream>
#include <QtTest>

namespace {

bool on_linux()
{
    return false;
}

const QByteArray main_program = "#!/bin/sh\npwd > started.txt\n";

// Bytes that compress to about half: random words from a small vocabulary.
QByteArray text_like(int size, quint32 seed)
{
    static const QList<QByteArray> words{"update ", "manifest ", "digest ", "install ", "\n", "suite ",
                                         "file ", "patch ", "stage ", "verify "};
    QRandomGenerator random(seed);
    QByteArray bytes;
    while (bytes.size() < size) {
        bytes += words[int(random.bounded(quint32(words.size())))];
        bytes += QByteArray::number(random.bounded(100000u));
    }
    bytes.truncate(size);
    return bytes;
}

} // namespace

// A release published by the publisher (compressed files, patches from the installed edition),
// fetched by the updater in its lightest form, each form falling back to the next when it fails.
class Tst_Transfer_Forms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lightest_form_is_used_data();
    void lightest_form_is_used();
    void commit_beside_the_network_data();
    void commit_beside_the_network();

private:
    QTemporaryDir site_dir;
    std::unique_ptr<Local_Nginx> nginx;
    int products = 0;
};

void Tst_Transfer_Forms::initTestCase()
{
    nginx = std::make_unique<Local_Nginx>(site_dir.path());
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));
}

void Tst_Transfer_Forms::lightest_form_is_used_data()
{
    QTest::addColumn<bool>("previous");     // publish patches from the installed edition
    QTest::addColumn<QString>("tamper");    // what happens to the site or the installation
    QTest::addColumn<QString>("arrives");   // the form the library arrives in at last
    QTest::addColumn<QString>("fallback");  // the start of the fallback line, if any
    const QString patch_fails = "The patch for file 1 cannot be used";
    const QString compressed_fails = "The compressed file 1 cannot be used";
    QTest::newRow("patch") << true << "" << "patch" << "";
    QTest::newRow("compressed") << false << "" << "compressed" << "";
    QTest::newRow("plain only") << false << "no forms" << "plain" << "";
    QTest::newRow("installed copy differs") << true << "local edit" << "compressed" << "";
    QTest::newRow("patch missing") << true << "remove patch" << "compressed" << patch_fails;
    QTest::newRow("patch corrupt") << true << "corrupt patch" << "compressed" << patch_fails;
    QTest::newRow("patch larger than stated") << true << "grow patch" << "compressed" << patch_fails;
    QTest::newRow("patch rebuilds another file") << true << "swap patch" << "compressed" << patch_fails;
    QTest::newRow("compressed holds another file") << false << "swap zst" << "plain" << compressed_fails;
    QTest::newRow("compressed missing") << false << "remove zst" << "plain" << compressed_fails;
    QTest::newRow("compressed corrupt") << false << "corrupt zst" << "plain" << compressed_fails;
    QTest::newRow("compressed cut short") << false << "cut zst" << "plain" << compressed_fails;
    QTest::newRow("compressed larger than stated") << false << "grow zst" << "plain" << compressed_fails;
    QTest::newRow("both fail") << true << "remove patch, corrupt zst" << "plain" << compressed_fails;
}

void Tst_Transfer_Forms::lightest_form_is_used()
{
    QFETCH(bool, previous);
    QFETCH(QString, tamper);
    QFETCH(QString, arrives);
    QFETCH(QString, fallback);

    // Edition 1 installed; edition 2 changes a few bytes of the library and the notes.
    Sandbox box("F" + QString::number(++products));
    const QString base = nginx->base_url() + "/" + box.product();
    box.write_update_ini("L0001", base);
    const QByteArray old_library = text_like(400000, 1);
    QByteArray new_library = old_library;
    new_library.replace(200000, 5, "12345");
    const QByteArray old_notes = text_like(30000, 2), new_notes = text_like(30000, 3);
    QTemporaryDir releases;
    const QString old_dir = releases.path() + "/1", new_dir = releases.path() + "/2";
    for (const QString &dir : {old_dir, new_dir}) {
        write_file(dir + "/bin/app", main_program);
        write_file(dir + "/lib/library.so", dir == old_dir ? old_library : new_library);
        write_file(dir + "/doc/notes.txt", dir == old_dir ? old_notes : new_notes);
    }
    write_file(old_dir + "/Config/update.ini", read_file(box.root() + "/Config/update.ini"));
    for (const char *file : {"bin/app", "lib/library.so", "doc/notes.txt"})
        box.write(file, read_file(old_dir + "/" + QString(file)));

    Publish_Options options;
    options.release_dir = new_dir;
    options.output_dir = site_dir.path() + "/" + box.product();
    options.product = box.product();
    options.platform = "linux";
    options.edition = "L0002";
    options.main_program = "bin/app";
    options.base_url = base;
    options.write_update_ini = true;
    if (previous)
        options.previous_dirs = QStringList{old_dir};
    if (tamper == "no forms")
        options.compression_level = 0;
    QString printed;
    QTextStream out(&printed), err(&printed);
    const int published = Release_Publisher(out, err).publish(options);
    out.flush();
    err.flush();
    QVERIFY2(published == 0, qPrintable(printed));

    // The library is entry 1 (entries go by path: Config, bin, doc, lib ... sorted).
    const QString manifest = options.output_dir + "/update/latest/inf_" + box.product() + "_linux.ini";
    QSettings ini(manifest, QSettings::IniFormat);
    int library = -1;
    for (int n = 0; n < ini.value("Current/Count").toInt(); ++n)
        if (ini.value("Path/Path_" + QString::number(n)).toString() == "/lib/library.so")
            library = n;
    QVERIFY(library >= 0);
    const QString number = QString::number(library);
    const QString folder = options.output_dir + "/update/files/" + Sandbox::md5(new_library) + "/";
    const QString patch = folder + Sandbox::md5(old_library) + ".patch";
    const QString zst = folder + Sandbox::md5(new_library) + ".zst";
    QCOMPARE(QFileInfo::exists(patch), previous && tamper != "no forms");
    QCOMPARE(QFileInfo::exists(zst), tamper != "no forms");
    if (tamper.contains("remove patch"))
        QFile::remove(patch);
    if (tamper.contains("corrupt patch"))
        write_file(patch, QByteArray(int(QFileInfo(patch).size()), 'x'));
    if (tamper.contains("grow patch"))
        write_file(patch, read_file(patch) + QByteArray(64, '\0'));
    // Sound zstd frames of something else: they decode, and the digest catches them.
    const QString other = releases.path() + "/other";
    write_file(other, "not the library");
    QString error;
    if (tamper.contains("swap patch"))
        QVERIFY(zstd_packer::compress_file(other, patch, 3, &error) > 0);
    if (tamper.contains("swap zst"))
        QVERIFY(zstd_packer::compress_file(other, zst, 3, &error) > 0);
    if (tamper.contains("remove zst"))
        QFile::remove(zst);
    if (tamper.contains("corrupt zst")) {
        QByteArray bytes = read_file(zst);
        for (int i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        write_file(zst, bytes);
    }
    if (tamper.contains("cut zst"))
        write_file(zst, read_file(zst).left(int(QFileInfo(zst).size() / 2)));
    if (tamper.contains("grow zst"))
        write_file(zst, read_file(zst) + QByteArray(64, '\0'));
    if (tamper == "local edit")
        box.write("lib/library.so", old_library + "local");
    QDir(folder).remove(QFileInfo(folder + "library.so").fileName()); // nothing can come plain...
    if (arrives == "plain")
        write_file(folder + "library.so", new_library); // ...unless it must

    Update_Run run(box.root());
    run.set_application_dir(box.updater_dir());
    run.chain_steps();
    run.set_platform_test(on_linux);
    run.set_transfer_timeout(3000);
    run.set_start_main_program(false);
    Run_Probe probe(run);
    QStringList fetch_texts;
    connect(&run, &Update_Run::total_text, this, [&](const QString &text) { fetch_texts << text; });
    run.check(box.root() + "/Config/update.ini", base + "/update/latest/inf");
    QTRY_VERIFY_WITH_TIMEOUT(probe.ended, 30000);
    if (probe.outcome != Run_Outcome::Updated)
        qInfo().noquote() << probe.lines.join('\n');
    QCOMPARE(probe.outcome, Run_Outcome::Updated);
    QCOMPARE(box.read("lib/library.so"), new_library);
    QCOMPARE(box.read("doc/notes.txt"), new_notes);

    // The forms and their fallbacks are the record's: the window shows one download of the file.
    const bool as_patch = probe.noted_starting("File " + number + " comes as a patch of the installed copy");
    const bool compressed = probe.noted_starting("File " + number + " comes compressed");
    QCOMPARE(as_patch, previous && tamper != "no forms" && tamper != "local edit");
    QCOMPARE(compressed, arrives != "patch" && tamper != "no forms");
    if (fallback.isEmpty())
        QVERIFY(!probe.noted_starting("The patch for") && !probe.noted_starting("The compressed file"));
    else
        QVERIFY(probe.noted_starting(fallback.replace("file 1", "file " + number)));
    QVERIFY(!probe.has_starting("The patch for") && !probe.has_starting("The compressed file"));
    // The library's lines are those of one download of it, whatever form it came in.
    QCOMPARE(probe.lines.filter("library.so download finished!").size(), 1);
    QCOMPARE(probe.lines.filter(QRegularExpression("^Download file " + number + " ")).size(), 2);
    QVERIFY(probe.has("Download file " + number + " finished."));
    if (arrives == "patch")
        QVERIFY2(run.bytes_over_network() < 30000, qPrintable(QString::number(run.bytes_over_network())));
    // The file bar's text counts what travelled, a failed form included: at the end all of it.
    QVERIFY(!fetch_texts.isEmpty());
    const QStringList amounts = fetch_texts.last().split(" · ").first().split(" of ");
    QVERIFY2(amounts.size() == 2 && amounts[0] == amounts[1], qPrintable(fetch_texts.last()));
}

void Tst_Transfer_Forms::commit_beside_the_network_data()
{
    QTest::addColumn<QString>("form");      // compressed, or plain and resumed from half the file
    QTest::addColumn<QString>("meanwhile"); // what happens once the body is in and the commit runs
    QTest::addColumn<bool>("cut");          // the compressed body ends too soon
    QTest::newRow("compressed") << "compressed" << "" << false;
    QTest::newRow("compressed, stopped while committing") << "compressed" << "abort" << false;
    QTest::newRow("compressed, released while committing") << "compressed" << "delete" << false;
    QTest::newRow("compressed, cut short") << "compressed" << "" << true;
    QTest::newRow("compressed, cut short, released") << "compressed" << "delete" << true;
    QTest::newRow("resumed") << "resumed" << "" << false;
    QTest::newRow("resumed, released while committing") << "resumed" << "delete" << false;
}

// A large compressed file, or a resumed one, finishes decoding and digesting on a thread of its
// own while the other transfers (and the window) go on; its outcome comes back as it would have
// otherwise. A transfer released in the meantime keeps a body committed whole, and nothing else.
void Tst_Transfer_Forms::commit_beside_the_network()
{
    QFETCH(QString, form);
    QFETCH(QString, meanwhile);
    QFETCH(bool, cut);
    const QByteArray plain = text_like(6 << 20, 7);
    QTemporaryDir work;
    const QString target = work.path() + "/file.new";
    const QString name = QString("beside-%1").arg(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-");
    const QString served = site_dir.path() + "/" + name;
    const QString url = nginx->base_url() + "/" + name;
    QNetworkAccessManager network;
    std::unique_ptr<Transfer_Sink> sink;
    if (form == "compressed") {
        write_file(work.path() + "/plain", plain);
        QString error;
        QVERIFY2(zstd_packer::compress_file(work.path() + "/plain", served, 3, &error) > 0, qPrintable(error));
        if (cut)
            write_file(served, read_file(served).left(int(QFileInfo(served).size() * 3 / 4)));
        sink = std::make_unique<Zstd_Sink>(target, plain.size());
    } else {
        // Half the file kept by an earlier try, with the validator it was served with.
        write_file(served, plain);
        QNetworkReply *head = network.head(QNetworkRequest(QUrl(url)));
        QTRY_VERIFY(head->isFinished());
        const QByteArray etag = head->rawHeader("ETag");
        head->deleteLater();
        QVERIFY(!etag.isEmpty());
        write_file(target, plain.left(plain.size() / 2));
        write_file(Partial_Sink::validators_path(target),
                   QJsonDocument(QJsonObject{{"url", url}, {"validator", QString(etag)}}).toJson());
        sink = std::make_unique<Partial_Sink>(target, url);
    }

    Curl_Session session;
    auto *transfer = new Transfer(&session, QUrl(url), std::move(sink), Transfer::Limits());
    QPointer<Transfer> alive(transfer);
    bool completed = false, committing_beside = false;
    connect(transfer, &Transfer::completed, this, [&] { completed = true; });
    QVERIFY(transfer->start());
    QCOMPARE(transfer->resumed_from(), form == "resumed" ? qint64(plain.size() / 2) : 0);
    // Connected after the transfer's own: it runs once the commit has been handed on.
    connect(transfer, &Transfer::response_ended, this, [&] {
        committing_beside = !transfer->is_finished();
        if (meanwhile == "abort")
            transfer->abort("stopped");
        if (meanwhile == "delete")
            delete transfer;
    });
    if (meanwhile == "delete") {
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 30000);
        QVERIFY(committing_beside);
        QTest::qWait(100); // what the commit handed back, if anything, must not reach it
        QVERIFY(!completed);
        if (cut)
            QVERIFY(!QFile::exists(target));
        else
            QCOMPARE(read_file(target), plain);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QVERIFY(committing_beside);
    if (cut) {
        QCOMPARE(transfer->error_text(), QString("the compressed file ends too soon"));
        QVERIFY(!QFile::exists(target));
    } else {
        // A body committed whole stands, even when a stop came meanwhile.
        QVERIFY2(transfer->succeeded(), qPrintable(transfer->error_text()));
        QCOMPARE(transfer->stored_md5(), Sandbox::md5(plain));
        QCOMPARE(transfer->stored_sha256(),
                 QString::fromLatin1(QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(read_file(target), plain);
        QVERIFY(!QFile::exists(Partial_Sink::validators_path(target)));
    }
    delete transfer;
}

QTEST_GUILESS_MAIN(Tst_Transfer_Forms)
#include "tst_transfer_forms.moc"
