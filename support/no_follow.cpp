#include "support/no_follow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString system_error()
{
#ifdef Q_OS_WIN
    return QString("system error %1").arg(GetLastError());
#else
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

#ifdef Q_OS_WIN

namespace {

const wchar_t *native(const QString &path, std::wstring &buffer)
{
    buffer = QDir::toNativeSeparators(path).toStdWString();
    return buffer.c_str();
}

} // namespace

Path_Kind path_kind(const QString &path)
{
    std::wstring buffer;
    const DWORD attributes = GetFileAttributesW(native(path, buffer));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Path_Kind::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Path_Kind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Path_Kind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return Path_Kind::Other;
    return Path_Kind::File;
}

namespace {

bool remove_entry(const QString &path, Path_Kind kind)
{
    std::wstring buffer;
    const wchar_t *name = native(path, buffer);
    SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
    // A directory link (a junction, a directory symbolic link) is removed as a directory, which
    // removes the link itself and leaves its target alone.
    const DWORD attributes = GetFileAttributesW(name);
    if (kind == Path_Kind::Directory ||
        (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)))
        return RemoveDirectoryW(name) != 0;
    return DeleteFileW(name) != 0;
}

} // namespace

#else

Path_Kind path_kind(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Path_Kind::Missing;
    if (S_ISLNK(info.st_mode))
        return Path_Kind::Link;
    if (S_ISDIR(info.st_mode))
        return Path_Kind::Directory;
    if (S_ISREG(info.st_mode))
        return Path_Kind::File;
    return Path_Kind::Other;
}

namespace {

bool remove_entry(const QString &path, Path_Kind kind)
{
    const QByteArray name = QFile::encodeName(path);
    return (kind == Path_Kind::Directory ? ::rmdir(name.constData()) : ::unlink(name.constData())) == 0;
}

} // namespace

#endif

bool is_link(const QString &path)
{
    return path_kind(path) == Path_Kind::Link;
}

bool remove_no_follow(const QString &path)
{
    const Path_Kind kind = path_kind(path);
    if (kind == Path_Kind::Missing)
        return true;
    if (kind == Path_Kind::Directory) {
        // Listed without following anything; each entry is looked at again before it goes.
        const QStringList names =
            QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names)
            remove_no_follow(path + "/" + name);
    }
    remove_entry(path, kind);
    return path_kind(path) == Path_Kind::Missing;
}

bool make_own_dir(const QString &path, QString *error)
{
    const Path_Kind kind = path_kind(path);
    if (kind == Path_Kind::Directory)
        return true;
    if (kind != Path_Kind::Missing && !remove_no_follow(path)) {
        set_error(error, QString("%1 cannot be removed: %2").arg(path, system_error()));
        return false;
    }
    // The parents are made the same way, so no link on the way is followed either.
    const QString parent = QFileInfo(path).path();
    if (parent != path && path_kind(parent) != Path_Kind::Directory && !QFileInfo(parent).isRoot() &&
        !make_own_dir(parent, error))
        return false;
    if (QDir().mkdir(path) || path_kind(path) == Path_Kind::Directory)
        return true;
    set_error(error, QString("%1 cannot be created: %2").arg(path, system_error()));
    return false;
}

bool open_no_follow(QFile &file, QIODevice::OpenMode mode, QString *error)
{
    const QString path = file.fileName();
    const bool writes = mode & QIODevice::WriteOnly;
    const Path_Kind kind = path_kind(path);
    if (kind != Path_Kind::File && kind != Path_Kind::Missing) {
        if (!writes) {
            set_error(error, QString("%1 is not a regular file").arg(path));
            return false;
        }
        if (!remove_no_follow(path)) {
            set_error(error, QString("%1 cannot be removed: %2").arg(path, system_error()));
            return false;
        }
    }
#ifdef Q_OS_WIN
    if (!file.open(mode)) {
        set_error(error, file.errorString());
        return false;
    }
    // Put there between the test and the open: not ours.
    if (path_kind(path) != Path_Kind::File) {
        file.close();
        set_error(error, QString("%1 is not a regular file").arg(path));
        return false;
    }
    return true;
#else
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags |= O_RDWR | O_CREAT;
    else if (writes)
        flags |= O_WRONLY | O_CREAT;
    else
        flags |= O_RDONLY;
    if (writes && (mode & QIODevice::Truncate))
        flags |= O_TRUNC;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    // Write-only without Append or ReadWrite truncates in QFile's own open as well.
    if (writes && !(mode & QIODevice::Append) && !(mode & QIODevice::ReadOnly))
        flags |= O_TRUNC;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0) {
        set_error(error, QString("%1: %2").arg(path, system_error()));
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        set_error(error, QString("%1 is not a regular file").arg(path));
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        set_error(error, file.errorString());
        return false;
    }
    return true;
#endif
}

bool rename_own_file(const QString &from, const QString &to, QString *error)
{
    if (path_kind(from) != Path_Kind::File) {
        set_error(error, QString("%1 is not a regular file").arg(from));
        return false;
    }
    const Path_Kind there = path_kind(to);
    if (there != Path_Kind::Missing && there != Path_Kind::File && !remove_no_follow(to)) {
        set_error(error, QString("%1 cannot be removed: %2").arg(to, system_error()));
        return false;
    }
#ifdef Q_OS_WIN
    std::wstring a, b;
    if (MoveFileExW(native(from, a), native(to, b), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return true;
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
#endif
    set_error(error, QString("cannot move %1 to %2: %3").arg(from, to, system_error()));
    return false;
}
