// Whole `Update --unattended` runs (a process of their own, its peak memory from the kernel)
// fetching a published release from nginx on 127.0.0.1, against reference tools in the same run:
//   distance     2,000 files (10 KB to 45 MB, 380 MB) all changed, behind a proxy that holds each
//                request 20 ms: one transfer at a time, 6 at a time, and curl --parallel-max 8
//   point        a 200 MB installation where a 50 MB library changed by a few KB and three small
//                files changed: bytes on the wire with patches, plain, and with rsync --no-whole-file
//   interrupted  a 1 GB file, the updater killed at half of it and run again: bytes fetched twice,
//                and the second run (three times, from the same kept state) against curl -C -
//   small        2,000 files of 200 KB all changed: straight to nginx against curl --parallel-max 6,
//                and behind a proxy that holds each request 20 ms against curl --parallel-max 8
//   compressed   a 200 MB release of text-like files published with compressed forms, against curl
//                --parallel fetching the plain files
//   single       one 1 GiB file over HTTP and HTTPS against curl -o
// The small, compressed and interrupted rows compare medians of three runs of each side.
// bench_transfers [distance|small|compressed|point|interrupted|single ...] (default: all)

#include "bench_common.h"
#include "support/local_nginx.h"
#include "support/sandbox.h"
#include "tools/release_publisher.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString bench_dir()
{
    const QString dir = QString::fromLocal8Bit(qgetenv("BENCH_DIR"));
    return dir.isEmpty() ? dir : QFileInfo(dir).absoluteFilePath();
}

// `size` bytes that do not compress, different for every `seed`.
void write_random_file(const QString &path, qint64 size, quint32 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QRandomGenerator random(seed);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= block.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block.constData(), qMin<qint64>(left, block.size()));
    }
}

// `size` bytes of text-like lines (words from a small vocabulary) that zstd shrinks to about a third.
void write_text_file(const QString &path, qint64 size, quint32 seed)
{
    static const char *const words[] = {"update", "suite",   "manifest", "edition", "window", "digest",
                                        "stage",  "install", "server",   "file",    "path",   "entry",
                                        "value",  "count",   "vendor",   "release", "user",   "log"};
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QRandomGenerator random(seed);
    QByteArray text;
    text.reserve(int(size) + 64);
    while (text.size() < size) {
        text += words[random.bounded(int(sizeof words / sizeof *words))];
        text += random.bounded(12) == 0 ? '\n' : ' ';
        if (random.bounded(8) == 0)
            text += QByteArray::number(random.bounded(100000));
    }
    text.truncate(int(size));
    file.write(text);
}

qint64 tree_bytes(const QString &dir)
{
    qint64 bytes = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}

bool publish(const QString &release_dir, const QString &site, const QString &product, const QString &base,
             int level, const QStringList &previous = {})
{
    Publish_Options o;
    o.release_dir = release_dir;
    o.output_dir = site + "/" + product;
    o.product = product;
    o.platform = "linux";
    o.edition = "L0002";
    o.main_program = "bin/app";
    o.base_url = base + "/" + product;
    o.write_update_ini = true;
    o.compression_level = level;
    o.previous_dirs = previous;
    QString printed;
    QTextStream out(&printed), err(&printed);
    const int status = Release_Publisher(out, err).publish(o);
    if (status != 0)
        std::printf("publish failed: %s\n", qPrintable(printed));
    return status == 0;
}

// An installation of edition 1 with the updater in it, set to fetch from `base`.
std::unique_ptr<Sandbox> make_installation(const QString &product, const QString &base,
                                           const QString &extra = {})
{
    auto box = std::make_unique<Sandbox>(product);
    box->write_update_ini("L0001", base + "/" + product, extra);
    box->write("bin/app", "#!/bin/sh\n");
    QFile::copy(QCoreApplication::applicationDirPath() + "/../Update", box->updater_dir() + "/Update");
    return box;
}

// Rows whose figures vary from run to run compare medians of this many runs of each side.
constexpr int rounds = 3;

struct Child
{
    double seconds = 0;
    double peak_mb = 0;
    int status = -1;
};

// Runs the installation's updater unattended; `watch` is asked every 10 ms while it runs and may
// kill it (it returns true once it has).
Child run_updater(const Sandbox &box, const std::function<bool(pid_t)> &watch = {})
{
    QProcess spawner;
    // Started from a small process of its own (`--spawn`), so its peak memory is its own.
    spawner.start(QCoreApplication::applicationFilePath(),
                  {"--spawn", box.updater_dir() + "/Update", "--unattended", "--no-restart"});
    Child child;
    if (!spawner.waitForReadyRead(60000))
        return child;
    const pid_t pid = pid_t(spawner.readLine().trimmed().toLongLong());
    while (!spawner.waitForFinished(10))
        if (watch && watch(pid)) {
            spawner.waitForFinished(-1);
            break;
        }
    const QList<QByteArray> figures = spawner.readAll().trimmed().split(' ');
    child.seconds = figures.value(0).toDouble();
    child.peak_mb = figures.value(1).toDouble();
    child.status = figures.size() == 3 ? figures.value(2).toInt() : -1;
    return child;
}

QString url_of(const QString &manifest, const QString &path)
{
    QSettings ini(manifest, QSettings::IniFormat);
    for (int n = 0; n < ini.value("Current/Count").toInt(); ++n)
        if (ini.value("Path/Path_" + QString::number(n)).toString() == path)
            return ini.value("Url/Url_" + QString::number(n)).toString();
    return QString();
}

// The bytes the last run fetched, from its run record (TEMP/runs/, the newest sorts last).
qint64 fetched_bytes(const Sandbox &box)
{
    const QDir runs(box.root() + "/TEMP/runs");
    const QStringList records = runs.entryList({"*_run.json"}, QDir::Files, QDir::Name);
    if (records.isEmpty())
        return -1;
    QFile record(runs.filePath(records.last()));
    record.open(QIODevice::ReadOnly);
    const QJsonValue bytes = QJsonDocument::fromJson(record.readAll()).object().value("bytes_fetched");
    return bytes.isDouble() ? qint64(bytes.toDouble()) : -1;
}

// Body bytes nginx sent, by its access log (default format: ... "GET ..." status bytes ...).
qint64 sent_bytes(const QString &access_log)
{
    qint64 bytes = 0;
    QFile file(access_log);
    file.open(QIODevice::ReadOnly);
    const QRegularExpression entry("\" \\d{3} (\\d+) ");
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = entry.match(QString::fromUtf8(line));
        if (match.hasMatch())
            bytes += match.captured(1).toLongLong();
    }
    return bytes;
}

// A proxy in front of nginx that holds each request `delay_ms`.
struct Latency_Proxy
{
    QProcess process;
    quint16 port = 0;

    bool start(quint16 target, int delay_ms)
    {
        port = Local_Nginx::free_port();
        process.start("python3", {QString(SOURCE_DIR) + "/bench/latency_proxy.py", QString::number(port),
                                  QString::number(target), QString::number(delay_ms)});
        return process.waitForReadyRead(10000) && process.readAll().startsWith("ready");
    }
    ~Latency_Proxy()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

// A curl config fetching every file of `manifest` into `work`/curl, its URLs sent to `port` instead
// of the one they name when `port` is not 0.
QString write_curl_config(const QString &work, const QString &manifest, const QString &name, quint16 port = 0)
{
    QSettings ini(manifest, QSettings::IniFormat);
    const QString path = work + "/" + name;
    QFile config(path);
    config.open(QIODevice::WriteOnly | QIODevice::Truncate);
    for (int n = 0; n < ini.value("Current/Count").toInt(); ++n) {
        QString url = ini.value("Url/Url_" + QString::number(n)).toString();
        if (port)
            url.replace(QRegularExpression(":\\d+/"), ":" + QString::number(port) + "/");
        config.write(QString("url = \"%1\"\noutput = \"%2/curl/%3\"\n").arg(url, work).arg(n).toUtf8());
    }
    return path;
}

double time_curl_parallel(const QString &work, const QString &config, int parallel)
{
    const double seconds =
        time_command(QString("(curl -s --create-dirs --parallel --parallel-max %1 -K '%2' && sync -f '%3')")
                         .arg(parallel)
                         .arg(config, work));
    QDir(work + "/curl").removeRecursively();
    return seconds;
}

// nginx serving its site, and the proxy in front of it that holds each request 20 ms; false (and
// said) when either does not start.
bool start_near_and_far(Local_Nginx &nginx, Latency_Proxy &proxy)
{
    QString error;
    if (!nginx.start(&error)) {
        std::printf("nginx: %s\n", qPrintable(error));
        return false;
    }
    if (!proxy.start(nginx.port(), 20)) {
        std::printf("the latency proxy did not start\n");
        return false;
    }
    return true;
}

void distance(const QString &work)
{
    std::printf("== many files at a distance: 2,000 files, each request held 20 ms\n");
    const QString release = work + "/distance-release", site = work + "/distance-site";
    qint64 total = 0;
    for (int n = 0; n < 2000; ++n) {
        const qint64 size = n % 250 == 0 ? (10 + n / 250 * 5) << 20 : (10 + (n * 7919) % 140) << 10;
        write_random_file(QString("%1/data/d%2/f%3.bin").arg(release).arg(n / 100).arg(n), size, quint32(n));
        total += size;
    }
    write_file(release + "/bin/app", "#!/bin/sh\n");
    Local_Nginx nginx(site);
    Latency_Proxy proxy;
    if (!start_near_and_far(nginx, proxy))
        return;
    const QString far = "http://127.0.0.1:" + QString::number(proxy.port);
    if (!publish(release, site, "Far", far, 0))
        return;
    std::printf("%d files, %.0f MB\n", 2000, total / 1e6);

    // curl over the same URLs, 8 at a time, and the same without the added latency: what the
    // local work costs.
    const QString manifest = site + "/Far/update/latest/inf_Far_linux.ini";
    const double curl_s = time_curl_parallel(work, write_curl_config(work, manifest, "curl.cfg"), 8);
    const double curl_direct_s =
        time_curl_parallel(work, write_curl_config(work, manifest, "curl-direct.cfg", nginx.port()), 8);
    {
        if (!publish(release, site, "Near", nginx.base_url(), 0))
            return;
        auto box = make_installation("Near", nginx.base_url());
        const Child child = run_updater(*box);
        std::printf("Update, no added latency: %.2f s, exit %d, peak RSS %.1f MB\n", child.seconds,
                    child.status, child.peak_mb);
        report("no added latency, vs curl --parallel-max 8", curl_direct_s, child.seconds, "curl");
    }

    double one_s = 0;
    for (const int parallel : {1, 6}) {
        auto box = make_installation("Far", far, "Parallel=" + QString::number(parallel) + "\n");
        const Child child = run_updater(*box);
        std::printf("Update, %d at a time: %.2f s, exit %d, peak RSS %.1f MB\n", parallel, child.seconds,
                    child.status, child.peak_mb);
        if (parallel == 1)
            one_s = child.seconds;
        else {
            report("6 at a time vs one at a time", one_s, child.seconds, "1 at once");
            report("6 at a time vs curl --parallel-max 8", curl_s, child.seconds, "curl");
        }
    }
    QDir(release).removeRecursively();
    QDir(site).removeRecursively();
}

void small_files(const QString &work)
{
    std::printf("== many small files: 2,000 files of 200 KB, all changed\n");
    const QString release = work + "/small-release", site = work + "/small-site";
    for (int n = 0; n < 2000; ++n)
        write_random_file(QString("%1/data/d%2/f%3.bin").arg(release).arg(n / 100).arg(n), 200 << 10,
                          quint32(n));
    write_file(release + "/bin/app", "#!/bin/sh\n");
    Local_Nginx nginx(site);
    Latency_Proxy proxy;
    if (!start_near_and_far(nginx, proxy))
        return;
    const QString far = "http://127.0.0.1:" + QString::number(proxy.port);
    if (!publish(release, site, "Near", nginx.base_url(), 0) || !publish(release, site, "Far", far, 0))
        return;
    const QString near_config =
        write_curl_config(work, site + "/Near/update/latest/inf_Near_linux.ini", "near.cfg");
    const QString far_config =
        write_curl_config(work, site + "/Far/update/latest/inf_Far_linux.ini", "far.cfg");
    time_curl_parallel(work, near_config, 6); // page cache and nginx warm for both
    struct Row
    {
        const char *what;
        QString product, base, config, extra;
        int curl_parallel;
    };
    Row rows[] = {
        {"no added latency, vs curl --parallel-max 6", "Near", nginx.base_url(), near_config, {}, 6},
        {"20 ms per request, vs curl --parallel-max 8", "Far", far, far_config, "Parallel=8\n", 8}};
    std::vector<double> ours[2], curls[2];
    for (int r = 0; r < 2; ++r)
        for (int round = 0; round < rounds; ++round) {
            const Row &row = rows[r];
            curls[r].push_back(time_curl_parallel(work, row.config, row.curl_parallel));
            auto box = make_installation(row.product, row.base, row.extra);
            const Child child = run_updater(*box);
            ours[r].push_back(child.seconds);
            std::printf("%s, round %d: Update %.2f s, exit %d, peak RSS %.1f MB; curl %.2f s\n",
                        row.product.toUtf8().constData(), round + 1, child.seconds, child.status,
                        child.peak_mb, curls[r].back());
        }
    for (int r = 0; r < 2; ++r)
        report(QByteArray(rows[r].what).append(" (medians)").constData(), median(curls[r]), median(ours[r]),
               "curl");
    QDir(release).removeRecursively();
    QDir(site).removeRecursively();
}

void compressed_release(const QString &work)
{
    std::printf("== compressed forms: a 200 MB release of text-like files\n");
    const QString release = work + "/text-release", site = work + "/text-site";
    for (int n = 0; n < 100; ++n)
        write_text_file(QString("%1/share/d%2/t%3.txt").arg(release).arg(n / 10).arg(n), 2 << 20, quint32(n));
    write_file(release + "/bin/app", "#!/bin/sh\n");
    Local_Nginx nginx(site);
    QString error;
    if (!nginx.start(&error) || !publish(release, site, "Text", nginx.base_url(), 9))
        return;
    std::printf("published: %.0f MB plain, %.0f MB in all with the compressed forms\n",
                tree_bytes(release) / 1e6, tree_bytes(site + "/Text") / 1e6);
    const QString config =
        write_curl_config(work, site + "/Text/update/latest/inf_Text_linux.ini", "text.cfg");
    time_curl_parallel(work, config, 6);
    std::vector<double> ours, curls;
    for (int round = 0; round < rounds; ++round) {
        curls.push_back(time_curl_parallel(work, config, 6));
        auto box = make_installation("Text", nginx.base_url());
        const Child child = run_updater(*box);
        ours.push_back(child.seconds);
        std::printf("round %d: Update %lld bytes fetched, %.2f s, exit %d, peak RSS %.1f MB; curl %.2f s\n",
                    round + 1, fetched_bytes(*box), child.seconds, child.status, child.peak_mb, curls.back());
    }
    report("compressed forms, vs curl --parallel (plain) (medians)", median(curls), median(ours), "curl");
    QDir(release).removeRecursively();
    QDir(site).removeRecursively();
}

void point_release(const QString &work)
{
    std::printf("== point release: 200 MB installed, a 50 MB library changed by a few KB, 3 small files\n");
    const QString old_dir = work + "/point-1", new_dir = work + "/point-2", site = work + "/point-site";
    write_random_file(old_dir + "/lib/big.so", 50 << 20, 1);
    for (int n = 0; n < 30; ++n)
        write_random_file(QString("%1/share/part%2.dat").arg(old_dir).arg(n), 5 << 20, quint32(100 + n));
    for (int n = 0; n < 3; ++n)
        write_random_file(QString("%1/etc/small%2.txt").arg(old_dir).arg(n), 10 << 10, quint32(200 + n));
    write_file(old_dir + "/bin/app", "#!/bin/sh\n");
    // Edition 1 was installed a while ago: rsync's quick check tells the changed files by their time.
    QProcess::execute("sh", {"-c", "find '" + old_dir + "' -type f -exec touch -d '1 hour ago' {} +"});
    QProcess::execute("cp", {"-a", old_dir, new_dir});
    {
        QFile big(new_dir + "/lib/big.so");
        big.open(QIODevice::ReadWrite);
        for (const qint64 at : {qint64(1) << 20, qint64(20) << 20, qint64(40) << 20}) {
            big.seek(at);
            big.write(QByteArray(1500, 'p'));
        }
    }
    for (int n = 0; n < 3; ++n)
        write_random_file(QString("%1/etc/small%2.txt").arg(new_dir).arg(n), 10 << 10, quint32(300 + n));

    Local_Nginx nginx(site);
    QString error;
    if (!nginx.start(&error))
        return;
    if (!publish(new_dir, site, "Plain", nginx.base_url(), 0) ||
        !publish(new_dir, site, "Patched", nginx.base_url(), 19, {old_dir}))
        return;
    qint64 wire[2] = {};
    const char *names[2] = {"Plain", "Patched"};
    for (int k = 0; k < 2; ++k) {
        auto box = make_installation(names[k], nginx.base_url());
        QProcess::execute("cp", {"-a", old_dir + "/.", box->root()});
        box->write_update_ini("L0001", nginx.base_url() + "/" + names[k]);
        const Child child = run_updater(*box);
        wire[k] = fetched_bytes(*box);
        std::printf("Update, %-7s: %lld bytes fetched, %.2f s, exit %d, peak RSS %.1f MB\n", names[k],
                    wire[k], child.seconds, child.status, child.peak_mb);
    }
    QProcess rsync;
    QProcess::execute("cp", {"-a", old_dir, work + "/point-rsync"});
    rsync.start("rsync", {"-a", "--no-whole-file", "--stats", new_dir + "/", work + "/point-rsync/"});
    rsync.waitForFinished(600000);
    const QString stats = QString::fromUtf8(rsync.readAllStandardOutput());
    const auto stat = [&stats](const QString &name) {
        const QRegularExpressionMatch m = QRegularExpression(name + ": ([\\d,]+)").match(stats);
        return m.captured(1).remove(',').toLongLong();
    };
    const qint64 rsync_bytes = stat("Total bytes sent") + stat("Total bytes received");
    std::printf("rsync --no-whole-file: %lld bytes sent, %lld received\n", stat("Total bytes sent"),
                stat("Total bytes received"));
    std::printf("%-44s %.2f %% of the plain pass (goal: at most 2 %%)\n", "patched bytes on the wire",
                100.0 * wire[1] / wire[0]);
    std::printf("%-44s %.2f x rsync (goal: at most 1.5 x)\n", "patched bytes on the wire",
                double(wire[1]) / rsync_bytes);
    for (const QString &dir : {old_dir, new_dir, site, work + "/point-rsync"})
        QDir(dir).removeRecursively();
}

void interrupted(const QString &work)
{
    std::printf("== interrupted: a 1 GB file, the updater killed at half of it, then run again\n");
    const QString release = work + "/cut-release", site = work + "/cut-site";
    const qint64 size = qint64(1000) << 20;
    write_random_file(release + "/data/huge.bin", size, 7);
    write_file(release + "/bin/app", "#!/bin/sh\n");
    Local_Nginx nginx(site, Local_Nginx::Scheme::Http, "access_log " + work + "/cut-access.log;");
    QString error;
    if (!nginx.start(&error) || !publish(release, site, "Cut", nginx.base_url(), 0))
        return;
    QFile::remove(work + "/cut-access.log");
    nginx.stop();
    nginx.start(&error);
    auto box = make_installation("Cut", nginx.base_url());
    const QString staged = box->root() + "/TEMP/Update/files";
    qint64 at_kill = 0;
    run_updater(*box, [&](pid_t pid) {
        for (const QFileInfo &part : QDir(staged).entryInfoList({"*.part"}, QDir::Files))
            if (part.size() >= size / 2) {
                kill(pid, SIGKILL);
                at_kill = part.size();
                return true;
            }
        return false;
    });
    // Each second run starts from the same kept state, written to the disk first, as curl's
    // partial file is: what the killed run left unwritten is not charged to either side.
    const QString kept = work + "/cut-kept", root = box->root();
    const QString target_url = url_of(site + "/Cut/update/latest/inf_Cut_linux.ini", "/data/huge.bin");
    const QString curl_file = work + "/curl.bin";
    run_shell("cp -a '" + root + "' '" + kept + "'");
    std::vector<double> ours, curls;
    for (int round = 0; round < rounds; ++round) {
        // The first round finds the kept state in place; later ones put it back.
        run_shell(round == 0 ? QString("sync")
                             : "rm -rf '" + root + "' && cp -a '" + kept + "' '" + root + "' && sync");
        const Child second = run_updater(*box);
        ours.push_back(second.seconds);
        if (round == 0) {
            const qint64 sent =
                sent_bytes(work + "/cut-access.log") - tree_bytes(site + "/Cut/update/latest");
            std::printf("killed with %lld MB staged; the second run: exit %d\n", at_kill >> 20,
                        second.status);
            std::printf("%-44s %.3f %% of the file (goal: at most 1 %%)\n", "fetched twice",
                        100.0 * double(sent - size) / double(size));
        }
        // curl resuming the same part from its own partial file.
        run_shell(QString("head -c %1 '%2' > '%3' && sync")
                      .arg(at_kill)
                      .arg(release + "/data/huge.bin", curl_file));
        curls.push_back(
            time_command("curl -s -C - -o '" + curl_file + "' " + target_url + " && sync -f '" + work + "'"));
        std::printf("round %d: the second run %.2f s, exit %d; curl -C - %.2f s\n", round + 1, second.seconds,
                    second.status, curls.back());
    }
    QFile::remove(curl_file);
    run_shell("rm -rf '" + kept + "'");
    report("the second run vs curl -C - (medians)", median(curls), median(ours), "curl -C -");
    QDir(release).removeRecursively();
    QDir(site).removeRecursively();
}

void single(const QString &work)
{
    std::printf("== one 1 GiB file, the whole Update run against curl -o\n");
    const QString release = work + "/single-release", site = work + "/single-site";
    write_random_file(release + "/data/huge.bin", qint64(1) << 30, 9);
    write_file(release + "/bin/app", "#!/bin/sh\n");
    for (auto scheme : {Local_Nginx::Scheme::Http, Local_Nginx::Scheme::Https}) {
        const bool tls = scheme == Local_Nginx::Scheme::Https;
        Local_Nginx nginx(site, scheme);
        QString error;
        if (!nginx.start(&error) || !publish(release, site, tls ? "Tls" : "Http", nginx.base_url(), 0))
            return;
        // The updater trusts what the system trusts: the test CA joins it for the run (as root).
        QString trusted;
        if (tls) {
            QProcess hash;
            hash.start(OPENSSL_EXECUTABLE, {"x509", "-hash", "-noout", "-in", nginx.ca_certificate_path()});
            hash.waitForFinished();
            trusted = "/etc/ssl/certs/" + QString::fromLatin1(hash.readAllStandardOutput()).trimmed() + ".0";
            if (!QFile::copy(nginx.ca_certificate_path(), trusted)) {
                std::printf("HTTPS skipped: cannot add the test CA to /etc/ssl/certs (run as root)\n");
                continue;
            }
        }
        const QString product = tls ? "Tls" : "Http";
        const QString target_url =
            url_of(site + "/" + product + "/update/latest/inf_" + product + "_linux.ini", "/data/huge.bin");
        const QString curl = "curl -s --cacert '" + nginx.ca_certificate_path() + "' -o '" + work +
                             "/curl.bin' " + target_url + " && sync -f '" + work + "'";
        time_command(curl);
        const double curl_s = time_command(curl);
        QFile::remove(work + "/curl.bin");
        auto box = make_installation(product, nginx.base_url());
        const Child child = run_updater(*box);
        std::printf("Update over %s: exit %d, peak RSS %.1f MB\n", tls ? "HTTPS" : "HTTP", child.status,
                    child.peak_mb);
        report(tls ? "1 GiB over HTTPS, whole run" : "1 GiB over HTTP, whole run", curl_s, child.seconds,
               "curl -o");
        if (!trusted.isEmpty())
            QFile::remove(trusted);
    }
    QDir(release).removeRecursively();
    QDir(site).removeRecursively();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && std::strcmp(argv[1], "--spawn") == 0)
        return run_measured(argv + 2, true);
    QCoreApplication app(argc, argv);
    QStringList which = app.arguments().mid(1);
    if (which.isEmpty())
        which = QStringList{"distance", "small", "compressed", "point", "interrupted", "single"};
    QTemporaryDir work(bench_dir().isEmpty() ? QDir::tempPath() + "/bench_transfers-XXXXXX"
                                             : bench_dir() + "/bench_transfers-XXXXXX");
    if (!work.isValid()) {
        // Without it every path below would start at the root, and a reference's `sync -f` of
        // an empty name would fail at once and leave its flush out of its time.
        std::fprintf(stderr, "no work directory: %s\n", qPrintable(work.errorString()));
        return 1;
    }
    for (const QString &name : which) {
        if (name == "distance")
            distance(work.path());
        else if (name == "small")
            small_files(work.path());
        else if (name == "compressed")
            compressed_release(work.path());
        else if (name == "point")
            point_release(work.path());
        else if (name == "interrupted")
            interrupted(work.path());
        else if (name == "single")
            single(work.path());
        else
            std::printf("unknown benchmark %s\n", qPrintable(name));
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
