/*
 * Undoes the last update in two stages with the commit between them. Before it, the kept edition
 * is loaded, matched to the installed one and staged, and a failure returns its reason with the
 * installation unchanged. After it the files have changed, so later failures are told through
 * `say` and undo nothing. The kept edition is forgotten near the end, which leaves it in place if
 * the run stops earlier.
 */
#include "engine/roll_back.h"

#include "engine/permission_step.h"
#include "engine/previous_edition.h"
#include "engine/rollout.h"
#include "engine/run_text.h"
#include "support/digest.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFile>

Roll_Back::Roll_Back(const QString &root, bool windows, Staged_Install::Checkpoint checkpoint)
    : root(root), windows(windows), checkpoint(std::move(checkpoint))
{
}

Roll_Back::Outcome Roll_Back::run(const QString &edition, const std::function<void(const QString &)> &say)
{
    Outcome outcome;
    const QString temp_dir = root + "/TEMP";
    Previous_Edition::Kept kept;
    const Result loaded = Previous_Edition::load(temp_dir, &kept);
    if (!loaded) {
        outcome.result = Result::failure(loaded.error());
        return outcome;
    }
    // The kept copies cover just what one update replaced. If 4 was kept when 5 came in and 6 is
    // installed now, putting them back would mix files of 4 with files of 6.
    if (kept.replaced_by != edition) {
        outcome.result =
            Result::failure(Run_Text::tr("the kept edition %1 was replaced by %2, but %3 is installed")
                                .arg(kept.edition, kept.replaced_by, edition));
        return outcome;
    }
    say(Run_Text::tr("Rolling back from edition %1 to edition %2.").arg(edition, kept.edition));

    // The kept copies are staged and checked like downloads; the kept edition stays as it is until
    // the roll back has been installed.
    Staged_Install install(root + "/TEMP/Update", native_replace_strategy(), checkpoint);
    Result staged = install.prepare();
    for (int k = 0; staged && k < kept.files.size(); ++k) {
        const Previous_Edition::File &f = kept.files[k];
        const QString copy = install.files_dir() + "/" + QString::number(k);
        // The digest is taken from the staged copy, so damage in the kept file and damage done
        // while copying both show. The loop ends at the first failure, before anything is
        // installed.
        if (!QFile::copy(f.kept, copy))
            staged = Result::failure(Run_Text::tr("the old copy of %1 cannot be read").arg(f.path));
        else if (!same_digest(file_digest_hex(copy), f.md5))
            staged = Result::failure(Run_Text::tr("the old copy of %1 is damaged").arg(f.path));
        else
            install.add_restored(copy, root + f.path, f.md5, f.path == "/Config/update.ini");
    }
    if (!staged) {
        install.discard();
        outcome.result = staged;
        return outcome;
    }
    for (const QString &path : qAsConst(kept.added))
        install.add_removal(root + path);
    install.set_declines(edition);
    const Result committed = install.commit();
    // Tested before the ordinary failure because the staging must not be discarded here: the next
    // start needs it to finish the install. The result keeps its default, so callers have to look
    // at stopped_dead.
    if (Staged_Install::is_stopped_dead(committed)) {
        outcome.changed = outcome.stopped_dead = true;
        return outcome;
    }
    if (!committed) {
        install.discard();
        outcome.result = committed;
        return outcome;
    }
    outcome.changed = true;
    if (!windows) {
        say(Run_Text::tr("Grant executable permissions in linux."));
        const bool whole = Permission_Step::run(
            root,
            [&say](const QString &path, bool granted) {
                say(Run_Text::tr("Treat: ") + path +
                    (granted ? Run_Text::tr(" successful.") : Run_Text::tr(" failed.")));
            },
            nullptr, checkpoint);
        // Returning before finish() and forget() leaves things as a crash at this point would.
        if (!whole) {
            outcome.stopped_dead = true;
            return outcome;
        }
    }
    const Result declined = Rollout::decline(temp_dir, edition);
    if (!declined)
        say(Run_Text::tr(
                "Edition %1 could not be recorded as rolled back (%2): the next update may take it again.")
                .arg(edition, declined.error()));
    install.finish();
    // The list runs deepest first, so /a/b is gone before /a is tried; the other way round, /a
    // would not be empty yet.
    for (const QString &dir : qAsConst(kept.added_dirs))
        QDir().rmdir(root + dir); // only when empty: files of the user's stay, and their folder
    Previous_Edition::forget(temp_dir);
    outcome.edition = kept.edition;
    outcome.main_path = kept.main_path.isEmpty() ? QString() : root + kept.main_path;
    outcome.restored = kept.files.size();
    outcome.removed = kept.added.size();
    say(Run_Text::tr(
            "Rolled back to edition %1: %2 files put back, %3 files removed. Edition %4 waits for a newer "
            "edition.")
            .arg(kept.edition, QString::number(outcome.restored), QString::number(outcome.removed), edition));
    return outcome;
}
