#include "engine/staged_install.h"

#include "engine/run_text.h"
#include "support/digest.h"
#include "support/disk_sync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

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

Staged_Install::Checkpoint &checkpoint_hook()
{
    static Staged_Install::Checkpoint hook;
    return hook;
}

// Atomic rename that replaces an existing `to` (QFile::rename refuses to).
bool rename_over(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                    reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *error = Run_Text::tr("cannot move %1 to %2 (system error %3)").arg(from, to).arg(GetLastError());
    return false;
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = Run_Text::tr("cannot move %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(strerror(errno)));
    return false;
#endif
}

bool keep_copy(const QString &target, const QString &backup, QString *error)
{
    QFile::remove(backup); // a link left by an install that stopped before its move
#ifndef Q_OS_WIN
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()) == 0)
        return true;
#endif
    if (QFile::copy(target, backup))
        return true;
    *error = Run_Text::tr("cannot keep a copy of %1").arg(target);
    return false;
}

// The nearest directory of `path` that exists (the path itself when it is one).
QString existing_dir_of(const QString &path)
{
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
    struct stat first, second;
    if (::stat(QFile::encodeName(existing_dir_of(a)).constData(), &first) != 0 ||
        ::stat(QFile::encodeName(existing_dir_of(b)).constData(), &second) != 0)
        return true; // let the rename itself tell
    return first.st_dev == second.st_dev;
#endif
}

bool matches_digests(const QString &path, const QString &md5, const QString &sha256)
{
    Digest_Stream md5_stream(Digest_Kind::Md5);
    Digest_Stream sha256_stream(Digest_Kind::Sha256);
    if (!QFileInfo(path).isFile() || !digest_file_into(path, {&md5_stream, &sha256_stream}))
        return false;
    const QString sha = sha256_stream.hex();
    return same_digest(md5, md5_stream.hex()) && (sha256.isEmpty() || same_digest(sha256, sha));
}

// Removes the directories an install created, deepest first, as far as they are empty.
void remove_created_dirs(const QStringList &dirs)
{
    for (const QString &dir : dirs)
        QDir().rmdir(dir);
}

// Where a file is put beside its target when the staging area lies on another file system.
QString beside(const QString &target, const QString &suffix)
{
    const QFileInfo info(target);
    return info.path() + "/." + info.fileName() + suffix;
}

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
    return Replace_Strategy::Move_Aside;
#else
    return Replace_Strategy::Link_Then_Rename;
#endif
}

bool replace_file(const QString &staged, const QString &target, const QString &backup,
                  Replace_Strategy strategy, QString *error)
{
    const bool had_old = QFileInfo::exists(target);
    if (!QDir().mkpath(QFileInfo(target).path())) {
        *error = Run_Text::tr("cannot create the directory of %1").arg(target);
        return false;
    }
    if (had_old) {
        // The new copy keeps the old one's mode (an executable stays executable).
        QFile::setPermissions(staged, QFile::permissions(target));
        const bool kept = strategy == Replace_Strategy::Move_Aside ? rename_over(target, backup, error)
                                                                   : keep_copy(target, backup, error);
        if (!kept)
            return false;
    }
    if (rename_over(staged, target, error))
        return true;
    if (had_old && strategy == Replace_Strategy::Move_Aside) {
        QString ignored;
        rename_over(backup, target, &ignored);
    }
    return false;
}

bool restore_file(const QString &target, const QString &backup, bool had_old, QString *error)
{
    if (had_old)
        return rename_over(backup, target, error);
    if (QFile::remove(target) || !QFileInfo::exists(target))
        return true;
    *error = Run_Text::tr("cannot remove %1").arg(target);
    return false;
}

void Staged_Install::set_checkpoint(Checkpoint checkpoint)
{
    checkpoint_hook() = std::move(checkpoint);
}

bool Staged_Install::checkpoint(const QString &point, int index)
{
    return !checkpoint_hook() || checkpoint_hook()(point, index);
}

QString Staged_Install::journal_path(const QString &staging_root)
{
    return staging_root + "/install.journal";
}

Staged_Install::Staged_Install(const QString &staging_root, Replace_Strategy strategy)
    : root(staging_root), strategy(strategy)
{
}

bool Staged_Install::prepare(QString *error)
{
    items = {};
    QDir(root).removeRecursively();
    if (QDir().mkpath(root + "/backup"))
        return true;
    *error = Run_Text::tr("cannot create the staging directory %1").arg(root);
    return false;
}

bool Staged_Install::prepare_for(const QString &edition, QString *error)
{
    items = {};
    QFile marker(root + "/edition");
    const bool same = marker.open(QIODevice::ReadOnly) && marker.readAll() == edition.toUtf8();
    marker.close();
    if (!same)
        return prepare(error) && write_marker(edition, error);
    // Old copies of an earlier install that could not be removed then are gone by now.
    QDir(root + "/backup").removeRecursively();
    if (QDir().mkpath(root + "/backup") && QDir().mkpath(files_dir()))
        return true;
    *error = Run_Text::tr("cannot create the staging directory %1").arg(root);
    return false;
}

bool Staged_Install::write_marker(const QString &edition, QString *error)
{
    QDir().mkpath(files_dir());
    QSaveFile marker(root + "/edition");
    if (marker.open(QIODevice::WriteOnly) && marker.write(edition.toUtf8()) >= 0 && marker.commit())
        return true;
    *error = Run_Text::tr("cannot create the staging directory %1").arg(root);
    return false;
}

QString Staged_Install::stage_dir(int entry) const
{
    return root + "/" + QString::number(entry);
}

void Staged_Install::add(const QString &staged_path, const QString &target_path, const QString &md5,
                         const QString &sha256, bool last)
{
    Item item;
    item.source = staged_path;
    item.staged = staged_path;
    item.target = target_path;
    item.md5 = md5;
    item.sha256 = sha256;
    item.last = last;
    items.append(item);
}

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

bool Staged_Install::plan(QString *error)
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
        if (QFileInfo(item.target).isDir()) {
            *error = Run_Text::tr("a directory stands where the file %1 must go").arg(item.target);
            return false;
        }
        item.had_old = QFileInfo::exists(item.target);
        item.created_dirs = created_dirs_for(item.target);
        if (same_file_system(item.staged, item.target)) {
            item.backup = root + "/backup/" + QString::number(k);
        } else {
            // A rename cannot cross file systems: the new file is copied beside its target first.
            item.backup = beside(item.target, ".update-old");
            item.staged = beside(item.target, ".update-new");
        }
    }
    return true;
}

bool Staged_Install::write_journal(QString *error)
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
        list.append(entry);
    }
    const QByteArray header =
        QJsonDocument(QJsonObject{{"version", 1}, {"items", list}}).toJson(QJsonDocument::Compact);
    QSaveFile journal(journal_path(root));
    if (!journal.open(QIODevice::WriteOnly) || journal.write(header + "\n") != header.size() + 1 ||
        !journal.commit() || !sync_file(journal_path(root)) || !sync_directory(root)) {
        *error = Run_Text::tr("cannot write the install journal %1: %2")
                     .arg(journal_path(root), journal.errorString());
        return false;
    }
    return true;
}

bool Staged_Install::commit(QString *error)
{
    if (!plan(error))
        return false;
    // What was staged must be on disk before anything depends on it: one flush for all of it.
    if (!sync_file_system(root)) {
        for (const Item &item : qAsConst(items))
            sync_file(item.source);
    }
    if (!write_journal(error))
        return false;
    if (!checkpoint("journal"))
        return false;

    for (const Item &item : qAsConst(items)) {
        if (item.staged == item.source)
            continue;
        QDir().mkpath(QFileInfo(item.target).path());
        QFile::remove(item.staged);
        if (!QFile::copy(item.source, item.staged) || !sync_file(item.staged)) {
            *error = Run_Text::tr("cannot copy %1 beside %2").arg(item.source, item.target);
            roll_back(0);
            return false;
        }
    }

    QFile progress(journal_path(root));
    progress.open(QIODevice::Append);
    for (int k = 0; k < items.size(); ++k) {
        if (!checkpoint("move", k))
            return false;
        if (!replace_file(items[k].staged, items[k].target, items[k].backup, strategy, error)) {
            // Closed first: Windows does not remove a file that is open, and a journal left
            // behind would make the next start redo moves that were just undone.
            progress.close();
            roll_back(k);
            return false;
        }
        progress.write("moved " + QByteArray::number(k) + "\n");
        progress.flush();
        if (!checkpoint("moved", k))
            return false;
    }
    progress.close();

    QSet<QString> dirs;
    for (const Item &item : qAsConst(items))
        dirs.insert(QFileInfo(item.target).path());
    for (const QString &dir : qAsConst(dirs))
        sync_directory(dir);
    return checkpoint("installed");
}

void Staged_Install::roll_back(int moved)
{
    for (int k = moved - 1; k >= 0; --k) {
        QString ignored;
        restore_file(items[k].target, items[k].backup, items[k].had_old, &ignored);
    }
    for (int k = items.size() - 1; k >= 0; --k) {
        if (items[k].staged.endsWith(".update-new"))
            QFile::remove(items[k].staged);
        remove_created_dirs(items[k].created_dirs);
    }
    QFile::remove(journal_path(root));
    sync_directory(root);
}

void Staged_Install::finish()
{
    if (!checkpoint("finish"))
        return;
    QFile::remove(journal_path(root));
    sync_directory(root);
    for (const Item &item : qAsConst(items))
        QFile::remove(item.backup);
    discard();
}

void Staged_Install::discard()
{
    items = {};
    QDir(root).removeRecursively();
}

Staged_Install::Recovery Staged_Install::recover(const QString &staging_root, Replace_Strategy strategy)
{
    Recovery recovery;
    QFile journal(journal_path(staging_root));
    if (!journal.open(QIODevice::ReadOnly)) {
        // No install was under way: old copies that a finished install could not remove then
        // (on Windows, a program or library still running from them) are free to go now.
        QDir(staging_root + "/backup").removeRecursively();
        return recovery;
    }
    const QList<QByteArray> records = journal.readAll().split('\n');
    journal.close();

    const QJsonObject header = QJsonDocument::fromJson(records.value(0)).object();
    const QJsonArray list = header.value("items").toArray();
    QVector<Item> items;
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
        for (const QJsonValue &dir : entry.value("created_dirs").toArray())
            item.created_dirs.append(dir.toString());
        // An entry without its paths: the journal is not one this updater wrote.
        trusted = trusted && !item.staged.isEmpty() && !item.target.isEmpty() && !item.backup.isEmpty();
        items.append(item);
    }
    if (!trusted) {
        recovery.way = Recovery::Way::Unusable;
        QDir(staging_root).removeRecursively();
        return recovery;
    }

    // Progress records, the last one only when it was written whole.
    QSet<int> recorded;
    for (int r = 1; r + 1 < records.size(); ++r)
        if (records[r].startsWith("moved "))
            recorded.insert(records[r].mid(6).toInt());

    // A rename either happened or not: a staged file still in place has not been moved. One that
    // is gone was moved if its record says so, or (the record lost) if its target is the new file.
    QVector<bool> moved(items.size());
    bool complete = true;
    for (int k = 0; k < items.size(); ++k) {
        const Item &item = items[k];
        if (QFileInfo::exists(item.staged)) {
            complete = complete && matches_digests(item.staged, item.md5, item.sha256);
        } else {
            moved[k] = recorded.contains(k) || matches_digests(item.target, item.md5, item.sha256);
            complete = complete && moved[k];
        }
    }

    if (complete) {
        recovery.way = Recovery::Way::Forward;
        for (int k = 0; k < items.size() && recovery.error.isEmpty(); ++k) {
            if (!moved[k] &&
                replace_file(items[k].staged, items[k].target, items[k].backup, strategy, &recovery.error))
                moved[k] = true;
        }
        if (recovery.error.isEmpty()) {
            for (const Item &item : qAsConst(items)) {
                recovery.targets.append(item.target);
                QFile::remove(item.backup);
            }
        }
    }
    if (!complete || !recovery.error.isEmpty()) {
        recovery.way = Recovery::Way::Back;
        for (int k = items.size() - 1; k >= 0; --k) {
            const Item &item = items[k];
            QString error;
            if (moved[k]) {
                if (restore_file(item.target, item.backup, item.had_old, &error))
                    recovery.targets.append(item.target);
                else if (recovery.error.isEmpty())
                    recovery.error = error;
            } else if (item.had_old && !QFileInfo::exists(item.target) && QFileInfo::exists(item.backup)) {
                // Moved aside, the new copy not yet in: the old one goes back.
                if (rename_over(item.backup, item.target, &error))
                    recovery.targets.append(item.target);
            } else {
                QFile::remove(item.backup);
            }
            if (item.staged.endsWith(".update-new"))
                QFile::remove(item.staged);
            remove_created_dirs(item.created_dirs);
        }
    }
    QSet<QString> dirs;
    for (const Item &item : qAsConst(items))
        dirs.insert(QFileInfo(item.target).path());
    for (const QString &dir : qAsConst(dirs))
        sync_directory(dir);
    QFile::remove(journal_path(staging_root));
    sync_directory(staging_root);
    QDir(staging_root).removeRecursively();
    return recovery;
}
