// Recovery of an install of 10,000 files (10 KB each) cut short halfway through its moves:
// forward (every staged file is there and is digested first) and back (one staged file lost).
// The reference is md5sum over the same staged files, in the same run.

#include "bench_common.h"
#include "engine/staged_install.h"
#include "support/sandbox.h"

#include <QDir>

namespace {

double recover_once(bool lose_one, double *md5sum_s)
{
    const int files = 10000;
    Sandbox box("Bench");
    Staged_Install staging(box.root() + "/TEMP/Update");
    staging.prepare();
    for (int n = 0; n < files; ++n) {
        const QString path = QString("data/d%1/f%2.bin").arg(n / 100).arg(n);
        box.write(path, QByteArray(10000, 'o'));
        const QByteArray content(10000, char('a' + n % 26));
        const QString staged = staging.stage_dir(n) + "/f.bin";
        write_file(staged, content);
        staging.add(staged, box.root() + "/" + path, Sandbox::md5(content));
    }
    staging.set_checkpoint(
        [](const QString &at, int k) { return !(at == "move" && k == files / 2); });
    staging.commit();
    staging.set_checkpoint(nullptr);
    if (lose_one)
        QFile::remove(staging.stage_dir(files - 1) + "/f.bin");
    *md5sum_s = time_command("find '" + box.root() + "/TEMP/Update' -type f -print0 | xargs -0 md5sum");
    Staged_Install::Recovery recovery;
    const double seconds = time_call(
        [&] { recovery = Staged_Install::recover(box.root() + "/TEMP/Update", box.root(), native_replace_strategy()); });
    std::printf("  %s: %d files %s\n", lose_one ? "back" : "forward", int(recovery.targets.size()),
                recovery.way == Staged_Install::Recovery::Way::Forward ? "installed" : "restored");
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    for (const bool lose_one : {false, true}) {
        double md5sum_s = 0;
        const double seconds = recover_once(lose_one, &md5sum_s);
        report(lose_one ? "recovery back, 10,000 files" : "recovery forward, 10,000 files", md5sum_s, seconds,
               "md5sum");
    }
    return 0;
}
