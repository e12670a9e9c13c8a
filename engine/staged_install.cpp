/*
 * Moves a set of staged files into an installation so that an interrupted install can be finished
 * or undone later. Items are queued first; commit then orders them, writes the plan to a journal
 * and carries it out by renames, keeping the old files as backups. When a move fails, the earlier
 * ones are rolled back at once. After a successful commit, finish drops the journal and the
 * backups. If the process died in between, the journal is still there, and recover checks it and
 * either completes the moves or takes them back.
 */
#include "engine/staged_install.h"

#include "engine/manifest.h"
#include "engine/run_text.h"
#include "support/digest.h"
#include "support/disk_sync.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

#ifdef Q_OS_WIN
#include <QStorageInfo>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Atomic rename that replaces an existing `to` (QFile::rename refuses to).
Result rename_over(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    // The converted strings are temporaries, and their utf16 pointers hold until the end of this
    // call expression, so the conversions must stay inside it.
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                    reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Result();
    return Result::failure(Run_Text::tr("cannot move %1 to %2 (system error %3)")
                               .arg(from, to, QString::number(GetLastError())));
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return Result();
    return Result::failure(
        Run_Text::tr("cannot move %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(strerror(errno))));
#endif
}

// Gives the old file a second name while it stays at its target, so the target does not go missing
// before the new file is renamed over it. A hard link costs no copying; where it cannot be made, a
// full copy is. Link and target share their contents, which works because the new file arrives by
// rename and does not write into the old one.
Result keep_copy(const QString &target, const QString &backup)
{
    QFile::remove(backup); // a link left by an install that stopped before its move
#ifndef Q_OS_WIN
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()) == 0)
        return Result();
#endif
    if (QFile::copy(target, backup))
        return Result();
    return Result::failure(Run_Text::tr("cannot keep a copy of %1").arg(target));
}

// The nearest directory of `path` that exists (the path itself when it is one).
QString existing_dir_of(const QString &path)
{
    // With /app present but /app/new not, /app/new/lib/x climbs to /app. The last condition ends
    // the climb when a step no longer changes the path.
    QFileInfo info(path);
    while (!info.isDir() && !info.isRoot() && info.path() != info.filePath())
        info.setFile(info.path());
    return info.filePath();
}

// Whether a rename can carry a file from `a` to `b` (both on one file system).
bool same_file_system(const QString &a, const QString &b)
{
#ifdef Q_OS_WIN
    return QStorageInfo(existing_dir_of(a)).rootPath() == QStorageInfo(existing_dir_of(b)).rootPath();
#else
    // Neither path has to exist yet: the nearest existing directory shows the device on which new
    // entries below it will be made.
    struct stat first, second;
    if (::stat(QFile::encodeName(existing_dir_of(a)).constData(), &first) != 0 ||
        ::stat(QFile::encodeName(existing_dir_of(b)).constData(), &second) != 0)
        return true; // let the rename itself tell
    return first.st_dev == second.st_dev;
#endif
}

// The path must be a regular file; a link, a directory or a missing file is no match. MD5 must
// agree in any case, SHA-256 only when one is given, since add_restored queues files without it.
bool matches_digests(const QString &path, const QString &md5, const QString &sha256)
{
    Digest_Stream md5_stream(Digest_Kind::Md5);
    Digest_Stream sha256_stream(Digest_Kind::Sha256);
    if (path_kind(path) != Path_Kind::File || !digest_file_into(path, {&md5_stream, &sha256_stream}))
        return false;
    const QString sha = sha256_stream.hex();
    return same_digest(md5, md5_stream.hex()) && (sha256.isEmpty() || same_digest(sha256, sha));
}

// Removes the directories an install created, deepest first, as far as they are empty.
void remove_created_dirs(const QStringList &dirs)
{
    // rmdir refuses a directory that still has entries, so directories holding other files stay.
    // The deepest-first order lets a parent become empty before its turn.
    for (const QString &dir : dirs)
        QDir().rmdir(dir);
}

// Where a file is put beside its target when the staging area lies on another file system.
QString beside(const QString &target, const QString &suffix)
{
    // For /app/bin/tool and .update-new this gives /app/bin/.tool.update-new. Being in the
    // target's own directory, it can be renamed onto the target.
    const QFileInfo info(target);
    return info.path() + "/." + info.fileName() + suffix;
}

// Lists the missing directories above a target, deepest first, as remove_created_dirs needs them.
// For /app/a/b/f with only /app present the list is /app/a/b, /app/a. It has to be taken before
// any of them is made.
QStringList created_dirs_for(const QString &target)
{
    QStringList dirs;
    for (QDir dir(QFileInfo(target).path()); !dir.exists(); dir.setPath(QFileInfo(dir.path()).path())) {
        dirs.append(dir.path());
        if (dir.isRoot())
            break;
    }
    return dirs;
}

} // namespace

Replace_Strategy native_replace_strategy()
{
#ifdef Q_OS_WIN
    // Windows lets a running program be renamed but not overwritten, so the old file has to step
    // aside first.
    return Replace_Strategy::Move_Aside;
#else
    return Replace_Strategy::Link_Then_Rename;
#endif
}

// Puts one staged file in place and leaves the old one, if any, at backup. Move_Aside has a moment
// in which the target is missing, between its two renames; recovery knows that state.
// Link_Then_Rename has no such gap. Unless own_mode is set, the old permissions go onto the staged
// file before the move, so the target does not appear with the wrong ones.
Result replace_file(const QString &staged, const QString &target, const QString &backup,
                    Replace_Strategy strategy, bool own_mode)
{
    const bool had_old = QFileInfo::exists(target);
    if (!QDir().mkpath(QFileInfo(target).path()))
        return Result::failure(Run_Text::tr("cannot create the directory of %1").arg(target));
    if (had_old) {
        // The new copy keeps the old one's mode (an executable stays executable).
        if (!own_mode)
            QFile::setPermissions(staged, QFile::permissions(target));
        const Result kept = strategy == Replace_Strategy::Move_Aside ? rename_over(target, backup)
                                                                     : keep_copy(target, backup);
        if (!kept)
            return kept;
    }
    const Result moved = rename_over(staged, target);
    // Under Move_Aside the target is empty now, so the old file goes back. The other strategy left
    // it where it was. The caller gets the error of the failed move, not of this repair.
    if (!moved && had_old && strategy == Replace_Strategy::Move_Aside)
        rename_over(backup, target);
    return moved;
}

// Renaming the backup over the target also takes the new file away. Without an old file the new
// one is deleted, and a target that is already gone counts as success, so the step can be
// repeated.
Result restore_file(const QString &target, const QString &backup, bool had_old)
{
    if (had_old)
        return rename_over(backup, target);
    if (QFile::remove(target) || !QFileInfo::exists(target))
        return Result();
    return Result::failure(Run_Text::tr("cannot remove %1").arg(target));
}

Staged_Install::Staged_Install(const QString &staging_root, Replace_Strategy strategy, Checkpoint checkpoint)
    : root(staging_root), strategy(strategy), checkpoint(std::move(checkpoint))
{
}

bool Staged_Install::matches(const QString &path, const QString &md5, const QString &sha256)
{
    return matches_digests(path, md5, sha256);
}

QString Staged_Install::journal_path(const QString &staging_root)
{
    return staging_root + "/install.journal";
}

// Starts from nothing: queued items are forgotten and the whole staging tree is deleted, files
// staged by an earlier run included. prepare_for is the way to keep those.
Result Staged_Install::prepare()
{
    items = {};
    // Whatever stands there is ours to remove, a link included (never what it points to).
    remove_no_follow(root);
    if (make_own_dir(root + "/backup") && make_own_dir(files_dir()))
        return Result();
    return Result::failure(Run_Text::tr("cannot create the staging directory %1").arg(root));
}

// Keeps what an earlier run staged when it belongs to the same edition. The marker file decides:
// with a marker of A, a call for A keeps the files and a call for B starts afresh through prepare.
// A missing or unreadable marker counts as a different edition.
Result Staged_Install::prepare_for(const QString &edition)
{
    items = {};
    QFile marker(root + "/edition");
    const bool same = path_kind(root) == Path_Kind::Directory &&
                      open_no_follow(marker, QIODevice::ReadOnly) && marker.read(4096) == edition.toUtf8();
    // Closed before prepare deletes the tree, because Windows does not remove a file that is open.
    marker.close();
    if (!same) {
        const Result prepared = prepare();
        return prepared ? write_marker(edition) : prepared;
    }
    // Old copies of an earlier install that could not be removed then are gone by now.
    remove_no_follow(root + "/backup");
    if (make_own_dir(root + "/backup") && make_own_dir(files_dir()))
        return Result();
    return Result::failure(Run_Text::tr("cannot create the staging directory %1").arg(root));
}

// The marker is written under another name and renamed into place, so a stop halfway leaves no
// partial marker for prepare_for to compare.
Result Staged_Install::write_marker(const QString &edition)
{
    const QString written = root + "/edition.new";
    QFile marker(written);
    const QByteArray text = edition.toUtf8();
    if (make_own_dir(files_dir()) && open_no_follow(marker, QIODevice::WriteOnly) &&
        marker.write(text) == text.size() && marker.flush()) {
        marker.close();
        if (rename_own_file(written, root + "/edition"))
            return Result();
    }
    marker.close();
    remove_no_follow(written);
    return Result::failure(Run_Text::tr("cannot create the staging directory %1").arg(root));
}

QString Staged_Install::stage_dir(int entry) const
{
    // A directory per entry keeps files of the same name apart: entry 3 stages below root/3.
    return root + "/" + QString::number(entry);
}

void Staged_Install::add(const QString &staged_path, const QString &target_path, const QString &md5,
                         const QString &sha256, bool last)
{
    Item item;
    // Both paths start out equal. When the target is on another file system, plan points staged at
    // a copy beside the target, and commit makes that copy wherever the two differ.
    item.source = staged_path;
    item.staged = staged_path;
    item.target = target_path;
    item.md5 = md5;
    item.sha256 = sha256;
    item.last = last;
    items.append(item);
}

void Staged_Install::add_restored(const QString &staged_path, const QString &target_path, const QString &md5,
                                  bool last)
{
    add(staged_path, target_path, md5, QString(), last);
    // Tells replace_file to leave the staged file's permissions alone instead of taking over those
    // of the file it replaces.
    items.last().own_mode = true;
}

void Staged_Install::add_removal(const QString &target_path)
{
    // A removal has no staged path and no digests. read_journal relies on this: an empty staged
    // path and the removal flag must come together.
    Item item;
    item.target = target_path;
    item.removal = true;
    items.append(item);
}

// Backup paths, had_old and the created directories are filled in by plan, so the list says
// something useful only after commit has got that far.
QVector<Staged_Install::Replaced> Staged_Install::replaced() const
{
    QVector<Replaced> list;
    for (const Item &item : items)
        list.append({item.target, item.backup, item.had_old, item.created_dirs});
    return list;
}

// Gives the order in which plan will arrange the items, with those marked last at the end: A
// (last), B, C comes out as B, C, A.
QStringList Staged_Install::targets() const
{
    QStringList list;
    for (const Item &item : items)
        if (!item.last)
            list.append(item.target);
    for (const Item &item : items)
        if (item.last)
            list.append(item.target);
    return list;
}

QVector<Staged_Install::Installed> Staged_Install::installed() const
{
    QVector<Installed> list;
    for (const Item &item : items)
        if (!item.removal)
            list.append({item.target, item.md5, item.sha256});
    return list;
}

// Fixes the order and notes the state of the disk without changing it. From here on an item's
// index is its identity: it names the backup, as in backup/2, and the journal's progress record,
// as in moved 2, so items must not be reordered or added afterwards.
Result Staged_Install::plan()
{
    QVector<Item> ordered;
    for (const Item &item : qAsConst(items))
        if (!item.last)
            ordered.append(item);
    for (const Item &item : qAsConst(items))
        if (item.last)
            ordered.append(item);
    items = ordered;

    for (int k = 0; k < items.size(); ++k) {
        Item &item = items[k];
        if (QFileInfo(item.target).isDir())
            return Result::failure(
                Run_Text::tr("a directory stands where the file %1 must go").arg(item.target));
        // Must be noted before any move: afterwards a file stands at the target either way, and
        // undoing has to know whether to put an old one back or just delete the new one.
        item.had_old = QFileInfo::exists(item.target);
        if (item.removal) {
            // A removal is a rename into the backup area, so it too needs both ends on one file
            // system. There is no staged file to compare, so the staging root stands in for it.
            item.backup = same_file_system(root, item.target) ? root + "/backup/" + QString::number(k)
                                                              : beside(item.target, ".update-old");
            continue;
        }
        // Two items in the same new directory both list it, since nothing is created while
        // planning.
        item.created_dirs = created_dirs_for(item.target);
        if (same_file_system(item.staged, item.target)) {
            item.backup = root + "/backup/" + QString::number(k);
        } else {
            // A rename cannot cross file systems: the new file is copied beside its target first.
            item.backup = beside(item.target, ".update-old");
            item.staged = beside(item.target, ".update-new");
        }
    }
    return Result();
}

Result Staged_Install::write_journal()
{
    QJsonArray list;
    for (const Item &item : qAsConst(items)) {
        QJsonObject entry{{"staged", item.staged},
                          {"target", item.target},
                          {"backup", item.backup},
                          {"md5", item.md5},
                          {"sha256", item.sha256},
                          {"had_old", item.had_old},
                          {"created_dirs", QJsonArray::fromStringList(item.created_dirs)}};
        // The flags are written only when set; read_journal takes a missing key as false.
        if (item.removal)
            entry.insert("remove", true);
        if (item.own_mode)
            entry.insert("own_mode", true);
        list.append(entry);
    }
    QJsonObject head{{"version", 1}, {"items", list}};
    if (!declined_edition.isEmpty())
        head.insert("declines", declined_edition);
    // Compact JSON has no line breaks, so the header is exactly the first line. commit appends the
    // progress records below it, and read_journal splits the two at the newline.
    const QByteArray header = QJsonDocument(head).toJson(QJsonDocument::Compact) + "\n";
    // Written whole beside its place, on disk, then renamed into it: a journal is there entirely
    // or not at all.
    const QString written = journal_path(root) + ".new";
    QFile journal(written);
    const Result opened = open_no_follow(journal, QIODevice::WriteOnly);
    const bool whole = opened && journal.write(header) == header.size() && journal.flush();
    // Taken before close, which resets the file's error text.
    QString reason = opened ? journal.errorString() : opened.error();
    journal.close();
    // A default Result is a success, so below only a rename that was tried and failed replaces the
    // reason.
    Result renamed;
    if (whole && sync_file(written) && (renamed = rename_own_file(written, journal_path(root))) &&
        sync_directory(root))
        return Result();
    if (!renamed)
        reason = renamed.error();
    remove_no_follow(written);
    return Result::failure(
        Run_Text::tr("cannot write the install journal %1: %2").arg(journal_path(root), reason));
}

// Up to the journal a failure leaves the installation untouched. Once the journal is in place, the
// files may change, because recover can then tell what was intended. The order is therefore fixed:
// plan, check, flush the staged files, write the journal, copy, move.
Result Staged_Install::commit()
{
    const Result planned = plan();
    if (!planned)
        return planned;
    // Only files of ours are moved in: a link put in a staged file's place is not.
    for (const Item &item : qAsConst(items))
        if (!item.removal && path_kind(item.source) != Path_Kind::File)
            return Result::failure(Run_Text::tr("the staged file %1 is not a regular file").arg(item.source));
    // What was staged must be on disk before anything depends on it: one flush for all of it.
    if (!sync_file_system(root)) {
        // The single flush did not succeed, so the staged files are synced one by one.
        for (const Item &item : qAsConst(items))
            sync_file(item.source);
    }
    const Result journaled = write_journal();
    if (!journaled)
        return journaled;
    // When a checkpoint says no, commit returns without calling roll_back, so the journal and the
    // moves made so far are left for recover.
    if (!at("journal"))
        return stopped_dead();

    // Concerns targets on another file system. The copies come after the journal, which names
    // them, so recovery can find and remove them. One cut short fails its digest in find_moved,
    // and the install is then undone.
    for (const Item &item : qAsConst(items)) {
        if (item.staged == item.source)
            continue;
        QDir().mkpath(QFileInfo(item.target).path());
        // QFile::copy does not overwrite, so a leftover copy has to go first.
        QFile::remove(item.staged);
        if (!QFile::copy(item.source, item.staged) || !sync_file(item.staged)) {
            // No file has been moved yet: this clears just the copies, the new directories and the
            // journal.
            roll_back(0);
            return Result::failure(Run_Text::tr("cannot copy %1 beside %2").arg(item.source, item.target));
        }
    }

    QFile progress(journal_path(root));
    // The result is not checked, since the progress records are an aid: where they are missing,
    // find_moved looks at the files themselves.
    open_no_follow(progress, QIODevice::WriteOnly | QIODevice::Append);
    for (int k = 0; k < items.size(); ++k) {
        if (!at("move", k))
            return stopped_dead();
        const Result replaced = items[k].removal ? remove_file(items[k])
                                                 : replace_file(items[k].staged, items[k].target,
                                                                items[k].backup, strategy, items[k].own_mode);
        if (!replaced) {
            // Closed first: Windows does not remove a file that is open, and a journal left
            // behind would make the next start redo moves that were just undone.
            progress.close();
            // Item k failed and is not counted as moved, so a failure at k = 2 restores item 1 and
            // then item 0.
            roll_back(k);
            return replaced;
        }
        progress.write("moved " + QByteArray::number(k) + "\n");
        // Hands the record to the system, so it outlives this process. A power cut may still lose
        // it, which find_moved allows for.
        progress.flush();
        if (!at("moved", k))
            return stopped_dead();
    }
    progress.close();

    // A rename is lasting once its directory is synced. The set makes that one sync per directory,
    // however many files went into it.
    QSet<QString> dirs;
    for (const Item &item : qAsConst(items))
        dirs.insert(QFileInfo(item.target).path());
    for (const QString &dir : qAsConst(dirs))
        sync_directory(dir);
    // The journal is still in place. Until finish removes it, recover would treat this install as
    // interrupted and carry it forward.
    return at("installed") ? Result() : stopped_dead();
}

// Deletes nothing: the file is moved to its backup, from where roll_back or undo_moves can return
// it. A file that was not there counts as removed.
Result Staged_Install::remove_file(const Item &item)
{
    if (!item.had_old)
        return Result();
    return rename_over(item.target, item.backup);
}

// moved is the number of items already done, counted from the front. They are undone in reverse,
// before the directories they stood in are tried.
void Staged_Install::roll_back(int moved)
{
    for (int k = moved - 1; k >= 0; --k) {
        // A removal of a file that was not there has nothing to put back.
        if (!items[k].removal || items[k].had_old)
            restore_file(items[k].target, items[k].backup, items[k].had_old);
    }
    // Runs over the whole list, because copies and new directories can exist for items that were
    // not moved. A directory shared by several items goes with the attempt that finds it empty.
    for (int k = items.size() - 1; k >= 0; --k) {
        if (items[k].staged.endsWith(".update-new"))
            QFile::remove(items[k].staged);
        remove_created_dirs(items[k].created_dirs);
    }
    // Comes last, so that a stop during the undo still leaves recover its journal.
    remove_no_follow(journal_path(root));
    sync_directory(root);
}

void Staged_Install::finish()
{
    if (!at("finish"))
        return;
    // Removing the journal is what makes the install final, so it goes first and is synced. If the
    // backups went first, a stop could leave a journal with nothing to undo from. Backups beside
    // their targets lie outside the staging root, so they are removed one by one before discard.
    remove_no_follow(journal_path(root));
    sync_directory(root);
    for (const Item &item : qAsConst(items))
        remove_no_follow(item.backup);
    discard();
}

void Staged_Install::discard()
{
    items = {};
    remove_no_follow(root);
}

namespace {

// Whether `path` lies strictly inside `dir` and no entry on the way from `dir` to it (the path
// itself included, when it exists) is a link.
bool inside_without_links(const QString &path, const QString &dir)
{
    // The slash matters: /app2/x starts with /app but is not inside it.
    if (!path.startsWith(dir + "/"))
        return false;
    const QStringList segments = path.mid(dir.size() + 1).split('/');
    QString at = dir;
    for (const QString &segment : segments) {
        // A prefix test alone would let /app/../etc pass as inside /app. The backslash is refused
        // because Windows takes it as a separator.
        if (segment.isEmpty() || segment == "." || segment == ".." || segment.contains('\\'))
            return false;
        at += "/" + segment;
        // Checked at each step down, since a link in the middle would lead the rest of the path
        // elsewhere. Missing entries pass: a target or its directories may not exist yet.
        const Path_Kind kind = path_kind(at);
        if (kind == Path_Kind::Link || kind == Path_Kind::Other)
            return false;
    }
    return true;
}

// Whether a journal's item may be followed, and why not.
Result check_item(const QString &target, const QString &staged, const QString &backup,
                  const QStringList &created_dirs, const QString &staging_root, const QString &install_root)
{
    // Keeps the leading slash, so /app/bin/x below /app becomes /bin/x. A target outside the
    // installation leaves it empty and is refused next.
    const QString relative =
        target.startsWith(install_root + "/") ? target.mid(install_root.size()) : QString();
    if (relative.isEmpty() || !Manifest::check_path(relative, QFileInfo(target).fileName()) ||
        !inside_without_links(target, install_root))
        return Result::failure(
            Run_Text::tr("it names %1, which is not a file of the installation").arg(target));
    // The working areas can lie inside the installation and would pass the test above, so they are
    // ruled out separately.
    if (target.startsWith(staging_root + "/") || target.startsWith(install_root + "/TEMP/"))
        return Result::failure(
            Run_Text::tr("it names %1, which is not a file of the installation").arg(target));
    // Derived again from the target, so beside it only the exact names that plan would have chosen
    // are accepted.
    const QString beside_new = beside(target, ".update-new");
    const QString beside_old = beside(target, ".update-old");
    // A removal stages nothing.
    if (!staged.isEmpty() && !(staged == beside_new || (inside_without_links(staged, staging_root) &&
                                                        !staged.startsWith(staging_root + "/backup/"))))
        return Result::failure(
            Run_Text::tr("it names %1 as a staged file, outside the staging area").arg(staged));
    if (!(backup == beside_old || inside_without_links(backup, staging_root + "/backup")))
        return Result::failure(
            Run_Text::tr("it names %1 as a kept copy, outside the staging area").arg(backup));
    // A created directory must be a parent of this target and lie strictly below the installation
    // root, so undoing cannot try to remove the root itself.
    for (const QString &dir : created_dirs)
        if (!target.startsWith(dir + "/") || !inside_without_links(dir, install_root))
            return Result::failure(
                Run_Text::tr("it names %1 as a directory it made, outside the installation").arg(dir));
    return Result();
}

} // namespace

std::optional<Staged_Install::Journal> Staged_Install::read_journal(const QString &staging_root)
{
    QFile file(journal_path(staging_root));
    QByteArray text;
    // A file that cannot be opened leaves the text empty; its version then reads as 0, and the
    // journal is rejected.
    if (open_no_follow(file, QIODevice::ReadOnly))
        text = file.read(64 * 1024 * 1024);
    file.close();
    // The piece after the last newline is not read as a record. If moved 12 was cut to moved 1, it
    // has no newline, and item 1 is not marked by mistake.
    const QList<QByteArray> records = text.split('\n');

    Journal journal;
    const QJsonObject header = QJsonDocument::fromJson(records.value(0)).object();
    const QJsonArray list = header.value("items").toArray();
    bool trusted = header.value("version").toInt() == 1 && !list.isEmpty();
    for (const QJsonValue &value : list) {
        const QJsonObject entry = value.toObject();
        Item item;
        item.staged = entry.value("staged").toString();
        item.target = entry.value("target").toString();
        item.backup = entry.value("backup").toString();
        item.md5 = entry.value("md5").toString();
        item.sha256 = entry.value("sha256").toString();
        item.had_old = entry.value("had_old").toBool();
        item.removal = entry.value("remove").toBool();
        item.own_mode = entry.value("own_mode").toBool();
        for (const QJsonValue &dir : entry.value("created_dirs").toArray())
            item.created_dirs.append(dir.toString());
        // An entry without its paths: the journal is not one this updater wrote.
        trusted = trusted && item.staged.isEmpty() == item.removal && !item.target.isEmpty() &&
                  !item.backup.isEmpty() && (!item.removal || item.created_dirs.isEmpty());
        journal.items.append(item);
    }
    journal.declines = header.value("declines").toString();
    // An edition is five characters; anything else here is not ours.
    trusted = trusted && journal.declines.size() <= 16 &&
              std::none_of(journal.declines.cbegin(), journal.declines.cend(),
                           [](QChar c) { return c.category() == QChar::Other_Control || c == '\n'; });
    if (!trusted)
        return std::nullopt;
    // Progress records, the last one only when it was written whole.
    for (int r = 1; r + 1 < records.size(); ++r)
        if (records[r].startsWith("moved "))
            journal.recorded.insert(records[r].mid(6).toInt());
    return journal;
}

// Marks the items already done and answers whether the rest can still be carried out. A staged
// file that is damaged, or gone without its target matching, makes the answer false; a removal
// does not. moved must come in with one false entry per item.
bool Staged_Install::find_moved(const Journal &journal, QVector<bool> *moved)
{
    // A rename either happened or not: a staged file still in place has not been moved. One that
    // is gone was moved if its record says so, or (the record lost) if its target is the new file.
    bool complete = true;
    for (int k = 0; k < journal.items.size(); ++k) {
        const Item &item = journal.items[k];
        const bool recorded = journal.recorded.contains(k);
        if (item.removal) {
            // Nothing is needed to remove a file: done when it is gone and kept (or was never there).
            (*moved)[k] =
                recorded || !item.had_old ||
                (path_kind(item.target) == Path_Kind::Missing && path_kind(item.backup) == Path_Kind::File);
        } else if (path_kind(item.staged) != Path_Kind::Missing) {
            complete = complete && matches_digests(item.staged, item.md5, item.sha256);
        } else {
            (*moved)[k] = recorded || matches_digests(item.target, item.md5, item.sha256);
            complete = complete && (*moved)[k];
        }
    }
    return complete;
}

// Returns an empty text when everything is in place, otherwise the first error. moved is updated
// along the way, so after a failure undo_moves knows exactly how far this got.
QString Staged_Install::complete_moves(const QVector<Item> &items, QVector<bool> *moved,
                                       Replace_Strategy strategy)
{
    for (int k = 0; k < items.size(); ++k) {
        if ((*moved)[k])
            continue;
        // replace_file looks at the target afresh. If the run stopped between the two renames of
        // Move_Aside, the target is missing, so only the second rename is made and the existing
        // backup stays as it is.
        const Result replaced = items[k].removal ? remove_file(items[k])
                                                 : replace_file(items[k].staged, items[k].target,
                                                                items[k].backup, strategy, items[k].own_mode);
        (*moved)[k] = bool(replaced);
        if (!replaced.error().isEmpty())
            return replaced.error();
    }
    return QString();
}

// Takes each item back according to how far it got: moved, moved aside only, or not started. An
// error does not end the loop; the first one is kept for the report and the remaining items are
// still restored.
void Staged_Install::undo_moves(const QVector<Item> &items, const QVector<bool> &moved, Recovery *recovery)
{
    for (int k = items.size() - 1; k >= 0; --k) {
        const Item &item = items[k];
        // Anything but a regular file at the backup path, such as a link, is not put back into the
        // installation.
        const bool backup_ours = path_kind(item.backup) == Path_Kind::File;
        if (item.removal && !item.had_old)
            continue;
        if (moved[k]) {
            const Result restored =
                !item.had_old || backup_ours
                    ? restore_file(item.target, item.backup, item.had_old)
                    : Result::failure(Run_Text::tr("cannot keep a copy of %1").arg(item.target));
            if (restored)
                recovery->targets.append(item.target);
            else if (recovery->error.isEmpty())
                recovery->error = restored.error();
        } else if (item.had_old && path_kind(item.target) == Path_Kind::Missing && backup_ours) {
            // Moved aside, the new copy not yet in: the old one goes back.
            if (rename_over(item.backup, item.target))
                recovery->targets.append(item.target);
        } else {
            remove_no_follow(item.backup);
        }
        // Staged files inside the staging area are left here, as recover deletes that area whole;
        // copies beside a target lie outside it.
        if (item.staged.endsWith(".update-new"))
            remove_no_follow(item.staged);
        remove_created_dirs(item.created_dirs);
    }
}

// Brings an interrupted install to one of two ends: everything new or everything old, as far as
// the files allow. It goes forward when the remaining files are intact and back otherwise, or when
// a forward move fails. Journal paths are compared with both roots as text, so the roots must be
// given in the same form as when the journal was written.
Staged_Install::Recovery Staged_Install::recover(const QString &staging_root, const QString &install_root,
                                                 Replace_Strategy strategy)
{
    Recovery recovery;
    if (path_kind(staging_root) != Path_Kind::Directory) {
        // A link where the staging area belongs is not ours; nothing else there is either.
        if (path_kind(staging_root) != Path_Kind::Missing)
            remove_no_follow(staging_root);
        return recovery;
    }
    if (path_kind(journal_path(staging_root)) == Path_Kind::Missing) {
        // No install was under way: old copies that a finished install could not remove then
        // (on Windows, a program or library still running from them) are free to go now.
        remove_no_follow(staging_root + "/backup");
        return recovery;
    }
    const std::optional<Journal> journal = read_journal(staging_root);
    if (!journal) {
        recovery.way = Recovery::Way::Unusable;
        remove_no_follow(staging_root);
        return recovery;
    }
    const QVector<Item> &items = journal->items;
    // The whole journal is checked before any of it is followed, so a bad last entry also keeps
    // the first from being carried out.
    for (const Item &item : items) {
        const Result followed = check_item(item.target, item.removal ? QString() : item.staged, item.backup,
                                           item.created_dirs, staging_root, install_root);
        if (!followed) {
            recovery.refusal = followed.error();
            // Set aside as it is, so it is neither followed nor met again; what it names stays.
            recovery.way = Recovery::Way::Unusable;
            rename_own_file(journal_path(staging_root), journal_path(staging_root) + ".refused");
            return recovery;
        }
    }

    // The entries start as false, which find_moved counts on for items whose staged file is still
    // there.
    QVector<bool> moved(items.size());
    const bool complete = find_moved(*journal, &moved);
    if (complete) {
        recovery.way = Recovery::Way::Forward;
        recovery.error = complete_moves(items, &moved, strategy);
        if (recovery.error.isEmpty()) {
            for (const Item &item : items) {
                recovery.targets.append(item.target);
                remove_no_follow(item.backup);
            }
            recovery.declines = journal->declines;
        }
    }
    // Also reached when going forward failed midway. The target list is still empty then, so it
    // ends up naming just what was put back.
    if (!complete || !recovery.error.isEmpty()) {
        recovery.way = Recovery::Way::Back;
        undo_moves(items, moved, &recovery);
    }
    QSet<QString> dirs;
    for (const Item &item : items)
        dirs.insert(QFileInfo(item.target).path());
    for (const QString &dir : qAsConst(dirs))
        sync_directory(dir);
    // Removed after the directories are synced, so until then another start can repeat the
    // recovery. It also goes before the rest of the staging area: a stop while that is being
    // deleted must not leave a journal whose files are gone.
    remove_no_follow(journal_path(staging_root));
    sync_directory(staging_root);
    remove_no_follow(staging_root);
    return recovery;
}
