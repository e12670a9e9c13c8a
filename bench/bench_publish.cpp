// The publisher against the tools a vendor would otherwise script: a first publication of many
// small files against copying them and taking both digests (cp -r, md5sum, sha256sum), the same
// release published again against one digest pass (md5sum), and patches from an earlier release
// against zstd --patch-from over the changed files.
//
// bench_publish [FILES [PATCHED_MB]]: 20,000 files of 3 KB and 100 MB of patched files by default.

#include "bench_common.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// Text-like content that compresses about as well as program data does.
QByteArray content(quint32 seed, int size)
{
    static const char *const words[] = {"update ", "suite ", "file ", "edition ", "manifest ", "0x1f3a ",
                                        "return ", "value; ", "{\n", "}\n", "static ", "int ", "void "};
    QByteArray bytes;
    bytes.reserve(size + 16);
    while (bytes.size() < size) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 28) < 3)
            bytes.append(char('A' + (seed >> 16) % 26));
        else
            bytes.append(words[(seed >> 16) % 13]);
    }
    bytes.truncate(size);
    return bytes;
}

void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

double publish(const QStringList &arguments)
{
    // The publisher flushes the file system once, before its manifest: what the references and the
    // bench wrote before it is flushed first, off its clock.
    QProcess::execute("sync", {});
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    // UPDATER_BENCH_PUBLISH names another build of the publisher (an earlier one, to compare).
    const QString publisher = qEnvironmentVariable("UPDATER_BENCH_PUBLISH", PUBLISH_EXECUTABLE);
    process.start(publisher, arguments);
    process.waitForFinished(-1);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (process.exitCode() != 0)
        std::printf("update-publish failed: %s\n", process.readAll().constData());
    return seconds;
}

QString quoted(const QString &path)
{
    return "'" + path + "'";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    const int patched_mb = argc > 2 ? QByteArray(argv[2]).toInt() : 100;
    QTemporaryDir work;
    const QString release = work.path() + "/release";
    qint64 bytes = 0;
    for (int n = 0; n < count; ++n) {
        const int size = 1000 + int((quint32(n) * 2654435761u) % 4000);
        write(QString("%1/d%2/f%3.dat").arg(release).arg(n % 100).arg(n), content(quint32(n), size));
        bytes += size;
    }
    write(release + "/bin/app", "#!/bin/sh\n");
    std::printf("publishing %d files (%.1f MB)\n", count, bytes / 1e6);
    const QStringList common{"-n", "Bench", "-p", "linux", "-e", "L0002", "-m", "bin/app", "-u",
                             "http://127.0.0.1:1", "--write-update-ini", "--no-progress"};

    // The references read the files as the publisher does: from the page cache, warmed first.
    time_command("cat $(find " + quoted(release) + " -type f) > /dev/null");
    const double copy_s = time_command("(cp -r " + quoted(release) + " " + quoted(work.path() + "/copy") +
                                       " && find " + quoted(release) + " -type f -print0 | xargs -0 md5sum" +
                                       " && find " + quoted(release) + " -type f -print0 | xargs -0 sha256sum)");
    const double first_s = publish(QStringList{"-r", release, "-o", work.path() + "/site"} + common);
    report("first publication", copy_s, first_s, "cp+md5+sha");
    // Without compressed forms: what the publisher adds to copying and digesting, zstd aside.
    const double plain_s = publish(QStringList{"-r", release, "-o", work.path() + "/plain-site",
                                               "--compression-level", "0"} +
                                   common);
    report("first publication, no compressed forms", copy_s, plain_s, "cp+md5+sha");
    const double digest_s = time_command("find " + quoted(release) + " -type f -print0 | xargs -0 md5sum");
    // The files were written just before the first publication, too recently to be remembered by
    // it: the first publication again remembers them, as a vendor's second one would.
    publish(QStringList{"-r", release, "-o", work.path() + "/site"} + common);
    const double again_s = publish(QStringList{"-r", release, "-o", work.path() + "/site"} + common);
    report("the same release again", digest_s, again_s, "md5sum");

    // Patched files: an earlier release and the new one differ in a few places per file.
    const QString old_release = work.path() + "/old", new_release = work.path() + "/new";
    const int files = qMax(1, patched_mb / 5);
    QStringList pairs;
    for (int n = 0; n < files; ++n) {
        QByteArray old_bytes = content(quint32(1000 + n), 5 << 20);
        QByteArray new_bytes = old_bytes;
        for (int k = 0; k < 20; ++k)
            new_bytes.replace((k * 262139) % (new_bytes.size() - 16), 8, "CHANGED!");
        const QString name = QString("/lib/lib%1.so").arg(n);
        write(old_release + name, old_bytes);
        write(new_release + name, new_bytes);
        pairs << "zstd -q -f -19 --patch-from=" + quoted(old_release + name) + " " + quoted(new_release + name) +
                     " -o " + quoted(work.path() + "/p" + QString::number(n) + ".zst");
    }
    write(new_release + "/bin/app", "#!/bin/sh\n");
    const double zstd_s = time_command("(" + pairs.join(" && ") + ")");
    const double patch_s = publish(QStringList{"-r", new_release, "-o", work.path() + "/patched", "--previous",
                                               old_release} +
                                   common);
    std::printf("(%d files of 5 MB patched)\n", files);
    report("publication with --previous", zstd_s, patch_s, "zstd -19");
    return 0;
}
