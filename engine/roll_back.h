#pragma once

#include "engine/staged_install.h"
#include "support/result.h"

#include <QString>

#include <functional>

// Returns an installation to the edition its last update replaced (kept by that update in the
// working area): the old copies go back and the files that update added go, through a journaled
// install like any update (all or nothing, finished by the next start after a crash), followed by
// the permission step. The edition left is declined: the updater does not take it again.
class Roll_Back
{
public:
    struct Outcome
    {
        Result result;             // why nothing was rolled back, when it was not
        bool changed = false;      // the installation was changed (also after a crash-like stop)
        bool stopped_dead = false; // a checkpoint stopped it as a crash would
        QString edition;           // the edition installed again
        QString main_path;         // its main program, when known
        int restored = 0;
        int removed = 0;
    };

    Roll_Back(const QString &root, bool windows, Staged_Install::Checkpoint checkpoint);
    // Rolls back the installed `edition`; `say` gets each line.
    Outcome run(const QString &edition, const std::function<void(const QString &)> &say);

private:
    QString root;
    bool windows;
    Staged_Install::Checkpoint checkpoint;
};
