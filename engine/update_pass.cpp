// The web-ini verdict, the per-file steps and the update pass.

#include "dialog/update_dialog.h"

#include "engine/digest_ahead.h"
#include "engine/manifest.h"
#include "engine/staged_install.h"
#include "support/digest.h"
#include "support/file_scanner.h"
#include "ui_update_dialog.h"

#include <QFile>
#include <QTimer>

namespace {

// Longest stretch of unchanged entries handled before the event loop gets a turn.
constexpr int slice_ms = 50;

bool needs_exec_permission(const QString &file_name)
{
    return file_name.indexOf('.') == -1 || file_name.toLower().contains(".so") ||
           file_name.split('.').last() == "sh";
}

} // namespace

void Update_Dialog::special(int a)
{
    if (a != -1)
        return;
    tips(tr("Download web ini finish."));
    tips(tr("Check the web ini..."));
    target_ini_path = root_path + "/TEMP/Download/" + web_ini_name;
    tips(tr("Target ini path:  ") + target_ini_path);

    // Parsed once here; the pass reads the same copy.
    manifest = std::make_unique<Manifest>(target_ini_path);
    const QString web_edition = manifest->value("Current", "Edition");
    if (web_edition == edition) {
        manifest.reset();
        tips(tr("The current version is the lastest."));
        return;
    }
    if (web_edition.size() != 5) {
        manifest.reset();
        tips(wrong_manifest_message(true));
        tips(web_edition);
        tips(QString::number(web_edition.size()));
        return;
    }

    // The manifest is outside input: nothing is downloaded or changed unless all of it is usable.
    const Manifest::Problem problem = manifest->check();
    if (!problem.ok()) {
        manifest.reset();
        refuse_update({wrong_manifest_message(true), problem.key + ": " + problem.reason});
        return;
    }
    start_local_digests();

    ui->progressBar_total->show();
    tips(tr("Ready to update..."));
    pass_stopped = false;
    emit signal_update(target_ini_path);
    if (!pass_stopped) {
        ui->pushButton->hide();
        ui->pushButton_clear->hide();
        ui->pushButton_dir->hide();
    }
}

void Update_Dialog::main_update(QString filepath)
{
    tips();
    tips("[Main-Update-Prepare]");
    tips(tr("Update start..."));
    if (!QFile::exists(filepath)) {
        end_pass();
        tips(wrong_manifest_message(false));
        return;
    }
    // The verdict has read and checked this manifest already, unless the pass was started directly.
    if (!manifest || manifest->path() != filepath) {
        manifest = std::make_unique<Manifest>(filepath);
        const Manifest::Problem problem = manifest->check();
        if (!problem.ok()) {
            end_pass();
            tips(wrong_manifest_message(false));
            tips(problem.key + ": " + problem.reason);
            return;
        }
        start_local_digests();
    }

    staging = std::make_unique<Staged_Install>(root_path + "/TEMP/Update");
    QString error;
    if (!staging->prepare(&error)) {
        stop_pass(error);
        return;
    }

    task_total = manifest->count();
    tips(tr("Update file check...start at (current/total): ") + QString::number(task_number) + "/" +
         QString::number(task_total));
    slice.start();
    special(task_number, task_total);
}

void Update_Dialog::start_local_digests()
{
    QStringList local_paths;
    for (int n = 0; n < manifest->count(); ++n)
        local_paths.append(root_path + manifest->entry(n).path);
    local_digests = std::make_unique<Digest_Ahead>(local_paths);
}

QString Update_Dialog::manifest_value(const QString &section, const QString &key)
{
    if (manifest && manifest->path() == target_ini_path)
        return manifest->value(section, key);
    return ini_file.value(target_ini_path, section, key);
}

void Update_Dialog::special(int i, int total)
{
    if (!slice.isValid())
        slice.start();
    // Unchanged entries are walked in a loop, so no manifest length can exhaust the stack.
    for (;;) {
        if (i >= total && i != 0) {
            install_staged_files();
            return;
        }
        const bool digested_ahead = local_digests && i < local_digests->size();
        if (digested_ahead && !local_digests->wait_for(i, qMax<qint64>(10, slice_ms - slice.elapsed()))) {
            yield_to_window(i, total);
            return;
        }
        const QString n = QString::number(i);
        tips("[Checking]: " + QString::number(i + 1) + "/" + QString::number(total));
        const QString web_md5 = manifest_value("Md5", "Md5_" + n);
        const QString url = manifest_value("Url", "Url_" + n);
        const QString local_path = root_path + manifest_value("Path", "Path_" + n);
        tips(tr("The ") + n + " file should be located at: " + local_path);

        const QString local_md5 = digested_ahead ? local_digests->result(i) : md5_tool.file_md5(local_path);
        tips("MD5 of file " + n + " in ini should be: " + web_md5);
        tips("MD5 of file " + n + " in local is: " + local_md5);

        if (!same_digest(web_md5, local_md5)) {
            tips(tr("The ") + n + " file needs update/modify.");
            tips(tr("Download file ") + n + " to: " + local_path);
            // The new copy is staged and verified; the installed one stays until all are ready.
            const QString dir = staging ? staging->stage_dir(i) : root_path + "/TEMP/Update/" + n;
            download(url, dir, i, total);
            return;
        }

        tips("The " + n + " file does not need update/modify.");
        updateTotalProgress(i, total + 2);
        task_number = i + 1;
        ++i;
        if (slice.elapsed() > slice_ms) {
            yield_to_window(i, total);
            return;
        }
    }
}

void Update_Dialog::yield_to_window(int i, int total)
{
    // Let the window repaint and take input; the walk resumes with entry i.
    QTimer::singleShot(0, this, [this, i, total] {
        slice.start();
        special(i, total);
    });
}

bool Update_Dialog::accept_staged_file(int entry, const QString &staged_path, const QString &received)
{
    const QString n = QString::number(entry);
    const QString expected = manifest_value("Md5", "Md5_" + n);
    if (!same_digest(expected, received)) {
        stop_pass(tr("The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.")
                      .arg(n, expected, received));
        return false;
    }
    const QString expected_sha = manifest_value("Sha256", "Sha256_" + n);
    if (!expected_sha.isEmpty()) {
        const QString received_sha = file_digest_hex(staged_path, Digest_Kind::Sha256);
        if (!same_digest(expected_sha, received_sha)) {
            stop_pass(
                tr("The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.")
                    .arg(n, expected_sha, received_sha));
            return false;
        }
    }
    if (staging)
        staging->add(staged_path, root_path + manifest_value("Path", "Path_" + n));
    slice.start();
    return true;
}

void Update_Dialog::install_staged_files()
{
    if (staging && staging->size() > 0) {
        tips(tr("Install the downloaded files: ") + QString::number(staging->size()));
        QString error;
        if (!staging->commit(&error)) {
            stop_pass(tr("Install failed: ") + error);
            return;
        }
        for (const QString &target : staging->targets())
            tips(tr("Installed: ") + target);
    }
    if (staging)
        staging->discard();
    main_update_after();
}

void Update_Dialog::stop_pass(const QString &reason)
{
    tips(reason);
    tips(tr("Update stopped. The installation was not changed."));
    if (staging)
        staging->discard();
    end_pass();
    pass_stopped = true;
    ui->pushButton->show();
    ui->pushButton_clear->show();
    ui->pushButton_dir->show();
    saveLog();
}

void Update_Dialog::main_update_after()
{
    local_files.clear();
    tips(tr("Create baned dir list"));
    const QStringList banned{root_path + "/Update", root_path + "/license", root_path + "/Project",
                             root_path + "/log",    root_path + "/TEMP",    root_path + "/Config"};
    File_Scanner scanner;
    tips(tr("Get all local file infomations."));
    // Only names are needed here; digesting the whole installation again would be wasted work.
    local_files = scanner.list(root_path, banned);
    tips(tr("Main dir in: ") + root_path);
    updateTotalProgress(task_total + 1, task_total + 2);

    if (!isWindows()) {
        tips(tr("Grant executable permissions in linux."));
        const QStringList &paths = local_files[0];
        const QStringList &names = local_files[1];
        for (int k = 0; k < paths.size(); ++k) {
            if (!needs_exec_permission(names[k]))
                continue;
            const bool granted = permission_tool.grant_permission(paths[k]);
            tips(tr("Treat: ") + paths[k] + (granted ? tr(" successful.") : tr(" failed.")));
        }
    }

    updateTotalProgress(task_total + 2, task_total + 2);
    tips("Update finished.");
    const QString main_entry =
        "Path_" + QString::number(manifest_value("Current", "Main_Number").toInt(nullptr, 10));
    emit signal_restart(root_path + manifest_value("Path", main_entry));
    tips("Main Path: " + root_path + manifest_value("Path", main_entry));
    tips(tr("Update progress finished."));
    saveLog();
    end_pass();
}

void Update_Dialog::end_pass()
{
    local_digests.reset();
    staging.reset();
    manifest.reset();
}
