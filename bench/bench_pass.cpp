// An update pass over an installation in which nothing changed, against md5sum over the same
// files; then the same with 100 changed files served by a local nginx. Sizes: 1,000 and 10,000
// entries, to see that the pass grows linearly.

#include "bench_common.h"
#include "engine/update_run.h"
#include "support/local_nginx.h"
#include "support/sandbox.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

QByteArray content_of(int n, int size, bool changed)
{
    QByteArray bytes(size, char('a' + n % 26));
    bytes.replace(0, 12, QByteArray::number(n).rightJustified(12, '0'));
    if (changed)
        bytes[size - 1] = '!';
    return bytes;
}

double run_pass(int entries, int changed, int file_size, Local_Nginx &nginx, const QString &site,
                double *md5sum_s)
{
    Sandbox box("Bench");
    const QString product = box.product() + QString::number(entries) + "_" + QString::number(changed);
    Release_Site release(site + "/" + product);
    for (int n = 0; n < entries; ++n) {
        const QString path = QString("/data/d%1/file%2.bin").arg(n / 100).arg(n);
        const QByteArray content = content_of(n, file_size, false);
        release.add(path, content);
        box.write(path.mid(1), n < changed ? content_of(n, file_size, true) : content);
    }
    release.add("/bin/app", "#!/bin/sh\n");
    box.write("bin/app", "#!/bin/sh\n");
    release.set_main(entries);
    release.publish(product, "linux", "L0002", nginx.base_url() + "/" + product);
    box.write("Config/update.ini", QString("[Current]\nName=%1\nEdition=L0001\nTeamWeb=%2\n")
                                       .arg(product, nginx.base_url() + "/" + product)
                                       .toUtf8());
    time_command("cat $(find '" + box.root() + "/data' -type f) > /dev/null"); // page cache, as for md5sum
    *md5sum_s = time_command("find '" + box.root() + "/data' -type f -print0 | xargs -0 md5sum");

    Update_Run run(box.root());
    run.chain_steps();
    run.set_start_main_program(false);
    QElapsedTimer timer;
    double pass_s = 0;
    // From the end of the manifest's download (the manager hears of it before the run) to the
    // hand-back.
    QObject::connect(run.network_manager(), &QNetworkAccessManager::finished, [&] {
        if (!timer.isValid())
            timer.start();
    });
    QObject::connect(&run, &Update_Run::restart_due, [&] { pass_s = timer.nsecsElapsed() / 1e9; });
    run.check(box.root() + "/Config/update.ini", nginx.base_url() + "/" + product + "/update/latest/inf");
    wait_until([&] { return run.is_finished(); }, 1800000);
    return pass_s;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    if (!nginx.start(&error)) {
        std::printf("nginx: %s\n", qPrintable(error));
        return 1;
    }
    const int file_size = 30000;
    double per_entry[2] = {0, 0};
    int row = 0;
    for (int entries : {1000, 10000}) {
        for (int changed : {0, 100}) {
            double md5sum_s = 0;
            const double pass_s = run_pass(entries, changed, file_size, nginx, site.path(), &md5sum_s);
            const QString what = QString("pass, %1 entries (%2 MB), %3 changed")
                                     .arg(entries)
                                     .arg(entries * file_size / 1000000)
                                     .arg(changed);
            report(qPrintable(what), md5sum_s, pass_s, "md5sum");
            if (changed == 0)
                per_entry[row++] = pass_s / entries;
        }
    }
    std::printf("time per entry: %.1f us at 1,000 entries, %.1f us at 10,000 (linear growth: equal)\n",
                per_entry[0] * 1e6, per_entry[1] * 1e6);
    return 0;
}
