// How long the window's event loop stands still during a heavy pass: the window (offscreen) runs a
// whole update whose release holds a 1 GiB file staged by an earlier run (verified, not fetched),
// 2,000 new small files (a 2,000-file install) and an installation of 50,000 files for the
// permission step. A 10 ms timer measures its own worst lateness; the pass's time is printed with it.
// bench_stalls [staged MiB] [new files] [files for the permission step] (default 1024 2000 50000)

#include "bench_common.h"
#include "dialog/update_dialog.h"
#include "engine/update_run.h"
#include "support/local_nginx.h"
#include "support/digest.h"
#include "support/sandbox.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qint64 staged_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int new_files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int walked_files = argc > 3 ? std::atoi(argv[3]) : 50000;

    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    if (!nginx.start(&error)) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(error));
        return 1;
    }
    Sandbox box("Stall");
    const QString base = nginx.base_url();
    box.write_update_ini("L0001", base);
    box.write("bin/app", "#!/bin/sh\n");

    // The manifest: the main program, the large staged file, the new small files.
    QStringList files{"File_0=app"}, md5s{"Md5_0=" + Sandbox::md5("#!/bin/sh\n")},
        urls{"Url_0=\"" + base + "/files/app\""}, paths{"Path_0=\"/bin/app\""}, sizes{"Size_0=10"};
    write_file(site.path() + "/files/app", "#!/bin/sh\n");

    const QString staged_dir = box.root() + "/TEMP/Update/files";
    QDir().mkpath(staged_dir);
    write_file(box.root() + "/TEMP/Update/edition", "L0002");
    {
        // Sparse: quick to make, read as zeros.
        QFile big(staged_dir + "/big");
        big.open(QIODevice::WriteOnly);
        big.resize(staged_mib << 20);
    }
    const QString big_md5 = file_digest_hex(staged_dir + "/big");
    QFile::rename(staged_dir + "/big", staged_dir + "/" + big_md5);
    files << "File_1=big.bin";
    md5s << "Md5_1=" + big_md5;
    urls << "Url_1=\"" + base + "/files/big.bin\"";
    paths << "Path_1=\"/data/big.bin\"";
    sizes << "Size_1=" + QString::number(staged_mib << 20);
    for (int n = 0; n < new_files; ++n) {
        const QByteArray content = "new file " + QByteArray::number(n) + "\n" + QByteArray(1000, 'n');
        write_file(site.path() + "/files/n" + QByteArray::number(n), content);
        const QString k = QString::number(n + 2);
        files << "File_" + k + "=n" + QString::number(n) + ".txt";
        md5s << "Md5_" + k + "=" + Sandbox::md5(content);
        urls << "Url_" + k + "=\"" + base + "/files/n" + QString::number(n) + "\"";
        paths << "Path_" + k + "=\"/new/d" + QString::number(n / 100) + "/n" + QString::number(n) + ".txt\"";
        sizes << "Size_" + k + "=" + QString::number(content.size());
    }
    write_file(site.path() + "/update/latest/inf_Stall_linux.ini",
               ("[Current]\nEdition=L0002\nCount=" + QString::number(new_files + 2) + "\nMain_Number=0\n\n[File]\n" +
                files.join('\n') + "\n\n[Md5]\n" + md5s.join('\n') + "\n\n[Url]\n" + urls.join('\n') + "\n\n[Path]\n" +
                paths.join('\n') + "\n\n[Size]\n" + sizes.join('\n') + "\n")
                   .toUtf8());
    // Files the permission step walks: names without a dot qualify.
    for (int n = 0; n < walked_files; ++n)
        box.write(QString("tools/d%1/tool%2").arg(n / 500).arg(n), "x");

    QDir::setCurrent(box.updater_dir());
    Update_Dialog dialog;
    dialog.set_application_dir(box.updater_dir());
    Update_Run *run = dialog.update_run();
    run->set_start_main_program(false);

    // A 10 ms timer's worst lateness, from the check's start to the run's end.
    QElapsedTimer since, pass_clock;
    qint64 worst_ms = 0, ticks = 0, expected_ms = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QString last_line;
    QObject::connect(run, &Update_Run::line, [&](const QString &text) {
        last_line = text;
        if (qgetenv("BENCH_STALLS_TELL").size() &&
            (text.startsWith("Update file check") || text.startsWith("Download file 2001 finished") ||
             text.startsWith("Create baned") || text.startsWith("Grant") || text == "Update finished." ||
             text.startsWith("Update progress finished")))
            std::fprintf(stderr, "%6lld ms  %s\n", since.elapsed(), qPrintable(text.left(60)));
    });
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = since.elapsed();
        if (qgetenv("BENCH_STALLS_TELL").size() && now - expected_ms > 30)
            std::fprintf(stderr, "stall of %lld ms at %lld ms, after: %s\n", now - expected_ms, now,
                         qPrintable(last_line.left(80)));
        worst_ms = qMax(worst_ms, now - expected_ms);
        expected_ms = now + 10;
        ++ticks;
    });
    // From the pass's first line (a handler of update_due would run after the window's, which
    // carries the pass on inside the emission).
    QObject::connect(run, &Update_Run::line, [&](const QString &text) {
        if (text == "[Main-Update-Prepare]")
            pass_clock.start();
    });
    double pass_s = -1;
    QObject::connect(run, &Update_Run::finished, [&] {
        pass_s = pass_clock.isValid() ? pass_clock.nsecsElapsed() / 1e9 : -1;
        ticker.stop();
    });
    dialog.show();
    since.start();
    expected_ms = 10;
    ticker.start(10);
    wait_until([&] { return run->is_finished(); }, 600000);
    std::printf("pass over a %lld MiB staged file, %d new files, %d files walked: %.2f s, outcome %s\n", staged_mib,
                new_files, walked_files, pass_s, run->outcome() == Run_Outcome::Updated ? "updated" : "not updated");
    std::printf("event loop: worst stall %lld ms over %lld turns of a 10 ms timer (goal: at most 50 ms)\n", worst_ms,
                ticks);
    return run->outcome() == Run_Outcome::Updated ? 0 : 1;
}
