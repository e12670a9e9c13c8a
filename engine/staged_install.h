#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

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

// Puts `staged` at `target`, keeping the old target (if any) at `backup`.
bool replace_file(const QString &staged, const QString &target, const QString &backup,
                  Replace_Strategy strategy, QString *error);

// Undoes replace_file: the backup goes back to `target`, or the new file is removed when there
// was no old one.
bool restore_file(const QString &target, const QString &backup, bool had_old, QString *error);

// Files downloaded and verified in a staging area, moved into the installation all together or
// not at all.
class Staged_Install
{
public:
    explicit Staged_Install(const QString &staging_root,
                            Replace_Strategy strategy = native_replace_strategy());

    // Empties the staging area (leftovers of an earlier run included) and creates it.
    bool prepare(QString *error);
    QString stage_dir(int entry) const;
    void add(const QString &staged_path, const QString &target_path);
    int staged_count() const { return items.size(); }
    QStringList targets() const;

    // Moves every staged file onto its target. When one move fails, every target already
    // replaced gets its old copy back and the installation is as before.
    bool commit(QString *error);

    // Removes the staging area; old copies still in use stay until a later run.
    void discard();

private:
    struct Item
    {
        QString staged;
        QString target;
        QString backup;
        bool had_old = false;
        QStringList created_dirs; // deepest first, removed again on a rollback
    };

    QString root;
    Replace_Strategy strategy;
    QVector<Item> items;
};
