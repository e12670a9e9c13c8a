// The hand-back: start the suite's main program again and close the updater.

#include "dialog/update_dialog.h"

#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

void Update_Dialog::restart(QString program_path)
{
    tips(tr("Ready to start the main program..."));
    tips(program_path);
    if (!QFile(program_path).exists()) {
        QMessageBox::information(this, "Update error!", "Missing key file!", QMessageBox::Ok,
                                 QMessageBox::NoButton);
        return;
    }

    QProcess process;
    process.setWorkingDirectory(root_path);
    if (isWindows()) {
        tips("To start " + program_path);
    } else {
        // The program and its companion start script, whichever of the two is the main program.
        const bool is_script = program_path.endsWith(".sh");
        const QString bare = is_script ? program_path.chopped(3) : program_path;
        const QString script = is_script ? program_path : program_path + ".sh";
        permission_tool.grant_permission(bare);
        permission_tool.grant_permission(script);
    }
    process.setProgram(program_path);
    process.startDetached(nullptr);
    QTimer::singleShot(1000, this, SLOT(close()));
}
