#pragma once

#include "support/result.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// How a staged file takes the place of an installed one.
enum class Replace_Strategy
{
    // Keep a hard link (or copy) of the old file, then rename the new one over it: the target
    // path never goes missing. The usual way on Linux.
    Link_Then_Rename,
    // Rename the old file aside, then the new one into place: Windows cannot overwrite a file that
    // is in use (the running updater, a loaded library) but can rename it.
    Move_Aside,
};

Replace_Strategy native_replace_strategy();

// Puts `staged` at `target`, keeping the old target (if any) at `backup`. The new file takes the
// old one's mode unless `own_mode` (a file put back exactly as it was kept).
Result replace_file(const QString &staged, const QString &target, const QString &backup,
                    Replace_Strategy strategy, bool own_mode = false);

// Undoes replace_file: the backup goes back to `target`, or the new file is removed when there
// was no old one.
Result restore_file(const QString &target, const QString &backup, bool had_old);

// Files downloaded and verified in a staging area, moved into the installation all together or
// not at all, even across a crash: before the first move a journal in the staging area lists
// every move, and a journal found at the next start is finished (recover).
class Staged_Install
{
public:
    // What recover() did with a journal left behind by an install that did not finish.
    struct Recovery
    {
        enum class Way
        {
            Nothing,  // no journal: the last install finished or never began
            Forward,  // every staged file was there and sound: the install was completed
            Back,     // it could not be completed: every file moved in got its old copy back
            Unusable, // the journal could not be read, or names what it may not: it was set aside
        };
        Way way = Way::Nothing;
        QStringList targets; // the files installed or restored
        QString error;       // what could not be done, if anything
        QString refusal;     // why an unusable journal was not followed, when it was readable
        QString declines;    // the edition a completed roll back leaves, when it was one
    };

    // A file the install replaced or added, once it is committed: the old copy (if there was
    // one) lies at `backup` until finish().
    struct Replaced
    {
        QString target;
        QString backup;
        bool had_old = false;
        QStringList created_dirs; // deepest first
    };

    // A test seam: called at each point of an install ("journal", "move" k, "moved" k,
    // "installed", "finish"); returning false stops the install dead there, as a crash would.
    using Checkpoint = std::function<bool(const QString &point, int index)>;

    explicit Staged_Install(const QString &staging_root,
                            Replace_Strategy strategy = native_replace_strategy(),
                            Checkpoint checkpoint = {});
    void set_checkpoint(Checkpoint at_point) { checkpoint = std::move(at_point); }

    // Empties the staging area (leftovers of an earlier run included) and creates it.
    Result prepare();
    // The same, except that files staged for `edition` by an earlier run that stopped, failed or
    // died are kept, to be used or resumed: the area is emptied only for another edition.
    Result prepare_for(const QString &edition);
    QString stage_dir(int entry) const;
    // The one flat directory a pass stages its files in.
    QString files_dir() const { return root + "/files"; }
    // `md5` and `sha256` (may be empty) are what the staged file must hold if it is used later to
    // finish an interrupted install. A `last` file is moved after all others.
    void add(const QString &staged_path, const QString &target_path, const QString &md5,
             const QString &sha256 = QString(), bool last = false);
    // Puts a staged file back as it was kept, its own mode included (a roll back).
    void add_restored(const QString &staged_path, const QString &target_path, const QString &md5,
                      bool last = false);
    // Removes `target_path` with the other moves (kept as an old copy until finish()).
    void add_removal(const QString &target_path);
    // A roll back that leaves `edition`: the journal says so, so that a recovery finishing it
    // declines the edition too.
    void set_declines(const QString &edition) { declined_edition = edition; }
    // After commit(): every target with its old copy.
    QVector<Replaced> replaced() const;
    int staged_count() const { return items.size(); }
    // The targets in the order they are moved.
    QStringList targets() const;
    // Each file put in place from a staged copy, with the digests it was staged with.
    struct Installed
    {
        QString target;
        QString md5;
        QString sha256;
    };
    QVector<Installed> installed() const;

    // Writes the journal, then moves every staged file onto its target. When one move fails,
    // every target already replaced gets its old copy back and the installation is as before.
    // On success the journal stays until finish(), so whatever follows (the permission step) is
    // finished by a recovery too. A checkpoint that stops it dead makes it fail without a reason
    // (stopped_dead()).
    Result commit();
    static bool is_stopped_dead(const Result &result) { return result.error() == dead_stop; }
    // Ends a committed install: the journal, the old copies and the staging area go.
    void finish();
    // Removes the staging area; old copies still in use stay until a later run.
    void discard();
    // Forgets what was added, keeping the files staged so far for a later run.
    void keep_for_later() { items = {}; }

    // Finishes the install whose journal lies in `staging_root`: forward when every staged file
    // that is still to be moved is present and matches its digests, back otherwise. After a
    // forward recovery the caller owes the installation its permission step.
    //
    // The journal is read like any file found in the working area: every target must lie inside
    // `install_root`, every staged file and kept copy inside the staging area (or beside its
    // target, where a staging area on another file system puts them), by the manifest's path
    // rules and with no link on the way. A journal that breaks them is set aside, nothing it
    // names is touched, and the refusal says why.
    static Recovery recover(const QString &staging_root, const QString &install_root,
                            Replace_Strategy strategy);
    static QString journal_path(const QString &staging_root);
    // Whether the regular file (not a link) at `path` has these digests (`sha256` may be empty).
    static bool matches(const QString &path, const QString &md5, const QString &sha256);

private:
    struct Item
    {
        QString source; // the file as it was staged
        QString staged; // the file the final rename takes: the source, or its copy beside the target
        QString target;
        QString backup;
        QString md5;
        QString sha256;
        bool last = false;
        bool had_old = false;
        bool removal = false;     // no staged file: the target goes
        bool own_mode = false;    // the staged file keeps its mode
        QStringList created_dirs; // deepest first, removed again on a rollback
    };

    Result plan();
    Result write_marker(const QString &edition);
    Result write_journal();
    static Result stopped_dead() { return Result::failure(dead_stop); }
    static constexpr const char *dead_stop = "stopped dead at a checkpoint";
    void roll_back(int moved);
    static Result remove_file(const Item &item);

    // A journal as read back.
    struct Journal
    {
        QVector<Item> items;
        QString declines;   // the edition a roll back leaves declined
        QSet<int> recorded; // the items whose move was recorded whole
    };
    // The journal in `staging_root`, or nothing when it is not one this updater wrote.
    static std::optional<Journal> read_journal(const QString &staging_root);
    // Which items were moved before the install stopped; whether every one left to move is
    // staged and sound.
    static bool find_moved(const Journal &journal, QVector<bool> *moved);
    // Moves in every item not yet `moved`, in order; what stopped it, if anything.
    static QString complete_moves(const QVector<Item> &items, QVector<bool> *moved,
                                  Replace_Strategy strategy);
    // Puts the old copies back, last item first, and removes what the install added.
    static void undo_moves(const QVector<Item> &items, const QVector<bool> &moved, Recovery *recovery);

    bool at(const QString &point, int index = 0) const { return !checkpoint || checkpoint(point, index); }

    QString root;
    Replace_Strategy strategy;
    Checkpoint checkpoint;
    QVector<Item> items;
    QString declined_edition;
};
