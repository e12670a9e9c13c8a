// The update pass over an installation whose files all match the new edition, against md5sum over
// the same files (page cache warm, in the same run):
//   - 10,000 files of 100 KB, with no digest cache (a first pass) and with a warm one;
//   - growth from 1,000 to 50,000 files of 1 KB with a warm cache, and the peak memory at 50,000
//     (measured in a process of its own);
//   - the start of a run against a 50,000-entry manifest when nothing is new: the time to the
//     verdict and the bytes of manifest on the wire (a 304 reuses the kept copy).
// bench_pass [files of 100 KB] (default 10000)

#include "bench_common.h"
#include "engine/transfer_pool.h"
#include "engine/update_run.h"
#include "support/heap.h"
#include "support/local_nginx.h"
#include "support/sandbox.h"

#include <QDir>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Installation
{
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Release_Site> release;
    QString product;
    QString base;
    QString site;
    QString release_manifest() const
    {
        return site + "/" + product + "/update/latest/inf_" + product + "_linux.ini";
    }
};

// An installation of `entries` files of `file_size` bytes, each as the release has it, written a
// minute in the past so the cache's records are never "racy".
Installation make_installation(int entries, int file_size, Local_Nginx &nginx, const QString &site)
{
    Installation in;
    in.product = "Bench" + QString::number(entries) + "x" + QString::number(file_size);
    in.box = std::make_unique<Sandbox>(in.product);
    in.base = nginx.base_url() + "/" + in.product;
    in.site = site;
    in.release = std::make_unique<Release_Site>(site + "/" + in.product);
    QByteArray content(file_size, 'c');
    for (int n = 0; n < entries; ++n) {
        const QString path = QString("/data/d%1/file%2.bin").arg(n / 100).arg(n);
        content.replace(0, 12, QByteArray::number(n).rightJustified(12, '0'));
        in.release->add(path, content);
        in.box->write(path.mid(1), content);
    }
    in.release->add("/bin/app", "#!/bin/sh\n");
    in.box->write("bin/app", "#!/bin/sh\n");
    in.release->set_main(entries);
    QProcess::execute("sh",
                      {"-c", "find '" + in.box->root() + "' -type f -exec touch -d '1 minute ago' {} +"});
    return in;
}

// One run from the check on; returns the seconds from the manifest's arrival to the hand-back.
double pass(Installation &in, const QString &installed, const QString &published, int *digested = nullptr)
{
    in.release->publish(in.product, "linux", published, in.base);
    QProcess::execute("touch", {"-d", "1 minute", in.release_manifest()}); // validators of its own
    in.box->write_update_ini(installed, in.base);
    Update_Run run(in.box->root());
    run.set_application_dir(in.box->updater_dir());
    run.chain_steps();
    run.set_start_main_program(false);
    QElapsedTimer timer;
    double seconds = 0;
    QObject::connect(run.transfers(), &Transfer_Pool::response_ended, [&] {
        if (!timer.isValid())
            timer.start();
    });
    QObject::connect(&run, &Update_Run::restart_due, [&] { seconds = timer.nsecsElapsed() / 1e9; });
    run.check(in.box->root() + "/Config/update.ini", in.base + "/update/latest/inf");
    wait_until([&] { return run.is_finished(); }, 1800000);
    if (digested)
        *digested = run.files_digested();
    return seconds;
}

double md5sum_of(const Installation &in)
{
    const QString files = "find '" + in.box->root() + "/data' -type f -print0";
    time_command(files + " | xargs -0 cat"); // page cache
    return time_command(files + " | xargs -0 md5sum");
}

// The updater itself, `Update --unattended`, from the installation's Update directory: its wall
// time and peak memory, measured from a small process of its own (`--measure`).
double run_updater(const Installation &in, double *peak_mb)
{
    QProcess measured;
    measured.start(QCoreApplication::applicationFilePath(),
                   {"--measure", in.box->root() + "/Update/Update", "--unattended", "--no-restart"});
    measured.waitForFinished(1800000);
    const QList<QByteArray> figures = measured.readAllStandardOutput().trimmed().split(' ');
    *peak_mb = figures.value(1).toDouble();
    return figures.value(2) == "0" ? figures.value(0).toDouble() : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && std::strcmp(argv[1], "--measure") == 0)
        return run_measured(argv + 2, false);
    tune_heap(); // as the updater sets it up: the engine runs here in the same process
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;

    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    if (!nginx.start(&error)) {
        std::printf("nginx: %s\n", qPrintable(error));
        return 1;
    }

    {
        Installation in = make_installation(files, 100000, nginx, site.path());
        const double md5sum_s = md5sum_of(in);
        int cold_digests = 0, warm_digests = 0;
        const double cold_s = pass(in, "L0001", "L0002", &cold_digests);
        const double warm_s = pass(in, "L0002", "L0003", &warm_digests);
        std::printf("%d files of 100 KB, all current (md5sum %.3f s):\n", files, md5sum_s);
        report("  pass without a digest cache", md5sum_s, cold_s, "md5sum");
        std::printf("    %d files read; goal: at most 0.7 x md5sum's time (ratio at least 1.43)\n",
                    cold_digests);
        report("  pass with a warm digest cache", md5sum_s, warm_s, "md5sum");
        std::printf("    %d files read; goal: at least 20 x faster than md5sum\n", warm_digests);
    }

    std::printf("growth with a warm cache (files of 1 KB; the whole Update --unattended process):\n");
    double first_per_entry = 0;
    double md5sum_50000_s = 0;
    for (const int entries : {1000, 10000, 50000}) {
        Installation in = make_installation(entries, 1000, nginx, site.path());
        QFile::copy(UPDATE_EXECUTABLE, in.box->root() + "/Update/Update");
        double peak_mb = 0;
        in.release->publish(in.product, "linux", "L0002", in.base);
        in.box->write_update_ini("L0001", in.base);
        in.release.reset(); // its copies of the files are the bench's, not the updater's
        run_updater(in, &peak_mb);
        write_file(in.box->root() + "/Config/update.ini",
                   read_file(in.box->root() + "/Config/update.ini").replace("L0001", "L0002"));
        QString manifest = QString::fromUtf8(
            read_file(site.path() + "/" + in.product + "/update/latest/inf_" + in.product + "_linux.ini"));
        write_file(site.path() + "/" + in.product + "/update/latest/inf_" + in.product + "_linux.ini",
                   manifest.replace("Edition=L0002", "Edition=L0003").toUtf8());
        const QString published =
            site.path() + "/" + in.product + "/update/latest/inf_" + in.product + "_linux.ini";
        QProcess::execute("touch", {"-d", "1 minute", published}); // a validator of its own
        double seconds = run_updater(in, &peak_mb);
        if (entries == 50000) {
            // Against md5sum, the run that sets the goal: the medians of three of each, alternating,
            // each run of the updater with a manifest whose validators it has not seen.
            std::vector<double> runs{seconds}, sums;
            for (int round = 1; round < 3; ++round) {
                sums.push_back(md5sum_of(in));
                write_file(in.box->root() + "/Config/update.ini",
                           read_file(in.box->root() + "/Config/update.ini").replace("L0003", "L0002"));
                QProcess::execute("touch", {"-d", QString::number(round + 1) + " minutes", published});
                runs.push_back(run_updater(in, &peak_mb));
            }
            sums.push_back(md5sum_of(in));
            std::sort(runs.begin(), runs.end());
            std::sort(sums.begin(), sums.end());
            seconds = runs[1];
            md5sum_50000_s = sums[1];
        }
        const double per_entry_us = seconds / entries * 1e6;
        if (first_per_entry == 0)
            first_per_entry = per_entry_us;
        std::printf("  %6d entries: %.3f s, %.1f us per entry (%.2f x the first), peak memory %.1f MB\n",
                    entries, seconds, per_entry_us, per_entry_us / first_per_entry, peak_mb);
        if (entries == 50000)
            std::printf("         md5sum over the same files %.3f s (medians of three): the whole run takes "
                        "%.2f x its time (goal: at most 0.5 x)\n",
                        md5sum_50000_s, seconds / md5sum_50000_s);
    }
    std::printf("  goal: linear (the same time per entry), under 64 MB at 50,000 entries\n");

    {
        // A 50,000-entry manifest and nothing new: only the Current section is read, and the kept
        // copy is reused when the server says it has not changed.
        Installation in = make_installation(50000, 10, nginx, site.path());
        in.release->publish(in.product, "linux", "L0002", in.base);
        in.box->write_update_ini("L0002", in.base);
        for (int round = 0; round < 2; ++round) {
            Update_Run run(in.box->root());
            run.set_application_dir(in.box->updater_dir());
            run.chain_steps();
            QElapsedTimer timer;
            double verdict_s = 0;
            qint64 manifest_bytes = -1;
            QObject::connect(&run, &Update_Run::line, [&](const QString &line) {
                if (line == "The current version is the lastest.")
                    verdict_s = timer.nsecsElapsed() / 1e9;
            });
            QObject::connect(run.transfers(), &Transfer_Pool::response_ended, [&](Transfer *transfer) {
                if (manifest_bytes < 0)
                    manifest_bytes = transfer->status_code() == 304 ? 0 : transfer->content_length();
            });
            timer.start();
            run.check(in.box->root() + "/Config/update.ini", in.base + "/update/latest/inf");
            wait_until([&] { return run.is_finished(); }, 600000);
            std::printf(
                "start with a 50,000-entry manifest, nothing new, %s run: verdict after %.3f s, %lld bytes "
                "of manifest on the wire\n",
                round == 0 ? "first" : "second", verdict_s, manifest_bytes);
        }
        std::printf("  goal: the verdict within 0.3 s, and no manifest body when nothing changed (304)\n");
    }
    return 0;
}
