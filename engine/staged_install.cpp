#include "engine/staged_install.h"
#include "engine/run_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#endif

namespace {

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
#ifndef Q_OS_WIN
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()) == 0)
        return true;
#endif
    if (QFile::copy(target, backup))
        return true;
    *error = Run_Text::tr("cannot keep a copy of %1").arg(target);
    return false;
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

QString Staged_Install::stage_dir(int entry) const
{
    return root + "/" + QString::number(entry);
}

void Staged_Install::add(const QString &staged_path, const QString &target_path)
{
    Item item;
    item.staged = staged_path;
    item.target = target_path;
    item.backup = root + "/backup/" + QString::number(items.size());
    items.append(item);
}

QStringList Staged_Install::targets() const
{
    QStringList list;
    for (const Item &item : items)
        list.append(item.target);
    return list;
}

bool Staged_Install::commit(QString *error)
{
    int done = 0;
    for (; done < items.size(); ++done) {
        Item &item = items[done];
        item.had_old = QFileInfo::exists(item.target);
        item.created_dirs = QStringList();
        for (QDir dir(QFileInfo(item.target).path()); !dir.exists();
             dir.setPath(QFileInfo(dir.path()).path())) {
            item.created_dirs.append(dir.path());
            if (dir.isRoot())
                break;
        }
        if (!replace_file(item.staged, item.target, item.backup, strategy, error))
            break;
    }
    if (done == items.size()) {
        for (const Item &item : qAsConst(items))
            QFile::remove(item.backup);
        return true;
    }
    for (int k = done - 1; k >= 0; --k) {
        QString ignored;
        restore_file(items[k].target, items[k].backup, items[k].had_old, &ignored);
    }
    for (int k = done; k >= 0 && k < items.size(); --k) {
        for (const QString &dir : qAsConst(items[k].created_dirs))
            QDir().rmdir(dir);
    }
    return false;
}

void Staged_Install::discard()
{
    items = {};
    QDir(root).removeRecursively();
}
