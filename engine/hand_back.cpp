/*
 * Reports the program's path, checks that a file exists there, grants permissions outside Windows,
 * then launches it detached. The first step that cannot go on decides the outcome, and only a
 * failed launch carries error text.
 */
#include "engine/hand_back.h"

#include "engine/run_text.h"
#include "support/event_loop.h"
#include "support/permission_tool.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

Hand_Back::Hand_Back(const QString &root, bool windows, bool start_program)
    : root(root), windows(windows), start_program(start_program)
{
}

Hand_Back::Result Hand_Back::run(const QString &program_path, const std::function<void(const QString &)> &say) const
{
    say(Run_Text::tr("Ready to start the main program..."));
    say(program_path);
    if (!QFile(program_path).exists())
        return {Outcome::Missing, QString()};
    if (windows) {
        say("To start " + program_path);
    } else {
        // The program and its companion start script, whichever of the two the manifest names. Only
        // the file name says which: a ".sh" in a folder's name is no script's.
        const QFileInfo program(program_path);
        const bool is_script = program.fileName().contains(".sh");
        // With "/opt/x.sh/run.sh" this gives "/opt/x.sh/run": the folder keeps its ".sh".
        const QString bare = is_script ? program.path() + "/" + program.fileName().remove(".sh") : program_path;
        const QString script = is_script ? program_path : program_path + ".sh";
        Permission_Tool tool;
        // The added "/" keeps root "/opt/suite" from matching "/opt/suite2/run".
        for (const QString &target : {bare, script})
            if (target.startsWith(root + "/"))
                tool.grant_permission(target);
    }
    // Checked after the grants, so a program left unstarted is still made runnable.
    if (!start_program)
        return {Outcome::Not_Started, QString()};
    QProcess process;
    process.setWorkingDirectory(root);
    process.setProgram(program_path);
    process.setProcessEnvironment(started_program_environment());
    // The member overload uses the directory and environment set above; the null pointer means the
    // process ID is not wanted.
    if (!process.startDetached(nullptr))
        return {Outcome::Failed, process.errorString()};
    return {Outcome::Started, QString()};
}
