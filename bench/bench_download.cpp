// A 1 GiB download from a local nginx through the updater's download code (an update run with
// its message lines) against curl, over HTTP and HTTPS.

#include "bench_common.h"
#include "engine/transfer_pool.h"
#include "support/heap.h"
#include "engine/update_run.h"
#include "support/local_nginx.h"
#include "support/sandbox.h"

#include <QDir>
#include <QTemporaryDir>

int main(int argc, char *argv[])
{
    tune_heap(); // as the updater sets it up: the engine runs here in the same process
    QCoreApplication app(argc, argv);
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024) << 20;
    QTemporaryDir site;
    {
        QFile file(site.path() + "/big.bin");
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, 'x');
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block);
    }
    std::printf("download of a %lld MiB file from nginx on 127.0.0.1\n", size >> 20);

    for (auto scheme : {Local_Nginx::Scheme::Http, Local_Nginx::Scheme::Https}) {
        Local_Nginx nginx(site.path(), scheme);
        QString error;
        if (!nginx.start(&error)) {
            std::printf("nginx: %s\n", qPrintable(error));
            return 1;
        }
        nginx.trust_ca();
        const QString url = nginx.base_url() + "/big.bin";
        Sandbox box;
        const QString curl_target = box.root() + "/curl.bin";
        time_command("curl -s --cacert '" + nginx.ca_certificate_path() + "' -o '" + curl_target + "' " +
                     url);
        const double curl_s = time_command("curl -s --cacert '" + nginx.ca_certificate_path() + "' -o '" +
                                           curl_target + "' " + url);
        QFile::remove(curl_target);

        Update_Run run(box.root());
        run.set_application_dir(box.updater_dir());
        QElapsedTimer timer;
        double transfer_s = 0, ours_s = 0;
        int progress_lines = 0;
        // The transfer ends when the manager hears of it; the download code's work ends with the
        // finish and digest lines.
        QObject::connect(run.transfers(), &Transfer_Pool::response_ended,
                         [&] { transfer_s = timer.nsecsElapsed() / 1e9; });
        QObject::connect(&run, &Update_Run::line, [&](const QString &line) {
            progress_lines += line.startsWith("downloaded ") ? 1 : 0;
            if (ours_s == 0 && line.endsWith("download finished!"))
                ours_s = timer.nsecsElapsed() / 1e9;
        });
        timer.start();
        run.fetch(url, box.root() + "/target");
        wait_until([&] { return ours_s > 0; }, 600000);
        if (QFileInfo(box.root() + "/target/big.bin").size() != size)
            std::printf("the download did not complete\n");
        const bool https = scheme == Local_Nginx::Scheme::Https;
        report(https ? "HTTPS transfer" : "HTTP transfer", curl_s, transfer_s, "curl");
        report(https ? "HTTPS download with its digest line" : "HTTP download with its digest line", curl_s,
               ours_s, "curl");
        std::printf("progress lines: %d, peak memory so far %.1f MB\n", progress_lines, peak_memory_mb());
    }
    return 0;
}
