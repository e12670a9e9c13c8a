// MD5 of a 1 GiB file through Md5_Tool::file_md5 and File_Scanner::digest_file against md5sum.

#include "bench_common.h"
#include "support/heap.h"
#include "support/file_scanner.h"
#include "support/md5_tool.h"

#include <QCoreApplication>
#include <QTemporaryDir>

int main(int argc, char *argv[])
{
    tune_heap(); // as the updater sets it up: the engine runs here in the same process
    QCoreApplication app(argc, argv);
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024) << 20;
    QTemporaryDir dir;
    const QString path = dir.path() + "/big.bin";
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 2654435761u >> 24);
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block);
    }
    std::printf("digest of a %lld MiB file (in the page cache)\n", size >> 20);
    time_command("md5sum '" + path + "'"); // warm the cache
    const double md5sum_s = time_command("md5sum '" + path + "'");
    QString a, b;
    const double tool_s = time_call([&] { a = Md5_Tool().file_md5(path); });
    const double scanner_s = time_call([&] { b = File_Scanner().digest_file(path); });
    report("Md5_Tool::file_md5", md5sum_s, tool_s, "md5sum");
    report("File_Scanner::digest_file", md5sum_s, scanner_s, "md5sum");
    std::printf("peak memory %.1f MB for a %lld MiB file\n", peak_memory_mb(), size >> 20);
    return a == b ? 0 : 1;
}
