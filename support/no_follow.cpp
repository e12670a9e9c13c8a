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

// Reports whatever error the system recorded last, so nothing that may set a new one should come
// between the failed call and this.
QString system_error()
{
#ifdef Q_OS_WIN
    return QString("system error %1").arg(GetLastError());
#else
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

} // namespace

#ifdef Q_OS_WIN

namespace {

// The pointer is into buffer and holds only while buffer lives unchanged; two names in one call
// need two buffers.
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
    // Tested before the directory bit, since a junction carries both; taken for a directory, it
    // would be entered by remove_no_follow.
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
    // Clears the read-only attribute, which would make the deletion fail.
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
    // lstat describes a link itself, where stat would describe its target. Any failure gives
    // Missing, whatever the cause.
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

// Hands `fd`, opened without blocking from `path`, to `file` when it is a regular file, and
// closes it otherwise: a named pipe would have held the open until a writer came.
Result adopt_regular_file(QFile &file, int fd, QIODevice::OpenMode mode, const QString &path)
{
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Result::failure(QString("%1 is not a regular file").arg(path));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From a successful open on, file owns the descriptor and closes it; after a failed one it is
    // still ours to close.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Result::failure(file.errorString());
    }
    return Result();
}

bool remove_entry(const QString &path, Path_Kind kind)
{
    const QByteArray name = QFile::encodeName(path);
    // rmdir takes only an empty directory, so the entries must be gone first; unlink on a link
    // removes the link.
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
    // The result is not needed, as the next line looks at the path itself. One entry that cannot
    // be deleted keeps its folder from being empty, so false comes back for the whole tree.
    remove_entry(path, kind);
    return path_kind(path) == Path_Kind::Missing;
}

Result make_own_dir(const QString &path)
{
    const Path_Kind kind = path_kind(path);
    if (kind == Path_Kind::Directory)
        return Result();
    if (kind != Path_Kind::Missing && !remove_no_follow(path))
        return Result::failure(QString("%1 cannot be removed: %2").arg(path, system_error()));
    // The parents are made the same way, so no link on the way is followed either; but only up to
    // the working area itself. The folder it stands in is the installation's and stays as it is:
    // a root that is a link (a Windows junction that moved the suite to another drive) is used
    // through it, and a root that is missing is not made.
    const QString parent = QFileInfo(path).path();
    if (parent != path && path_kind(parent) != Path_Kind::Directory && !QFileInfo(parent).isRoot()) {
        if (QFileInfo(path).fileName() == QLatin1String("TEMP")) {
            if (!QFileInfo(parent).isDir())
                return Result::failure(QString("%1 cannot be created: %2 is not a folder").arg(path, parent));
        } else {
            const Result made = make_own_dir(parent);
            if (!made)
                return made;
        }
    }
    if (QDir().mkdir(path) || path_kind(path) == Path_Kind::Directory)
        return Result();
    return Result::failure(QString("%1 cannot be created: %2").arg(path, system_error()));
}

Result open_no_follow(QFile &file, QIODevice::OpenMode mode)
{
    const QString path = file.fileName();
    const bool writes = mode & QIODevice::WriteOnly;
    const Path_Kind kind = path_kind(path);
    // A missing file passes for reading as well, and the open below then reports it.
    if (kind != Path_Kind::File && kind != Path_Kind::Missing) {
        if (!writes)
            return Result::failure(QString("%1 is not a regular file").arg(path));
        if (!remove_no_follow(path))
            return Result::failure(QString("%1 cannot be removed: %2").arg(path, system_error()));
    }
#ifdef Q_OS_WIN
    if (!file.open(mode))
        return Result::failure(file.errorString());
    // Put there between the test and the open: not ours.
    if (path_kind(path) != Path_Kind::File) {
        file.close();
        return Result::failure(QString("%1 is not a regular file").arg(path));
    }
    return Result();
#else
    // O_NOFOLLOW makes the open fail if a link was put there after the test above. O_NONBLOCK
    // avoids waiting on a pipe and is cleared again in adopt_regular_file.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // ReadWrite is two bits, so both must be compared; a plain test of the mask would also be true
    // for ReadOnly.
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags |= O_RDWR | O_CREAT;
    else if (writes)
        flags |= O_WRONLY | O_CREAT;
    else
        flags |= O_RDONLY;
    // With the test below, WriteOnly alone empties the file, while WriteOnly with Append, or
    // ReadWrite without Truncate, keeps its content.
    if (writes && (mode & QIODevice::Truncate))
        flags |= O_TRUNC;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    // Write-only without Append or ReadWrite truncates in QFile's own open as well.
    if (writes && !(mode & QIODevice::Append) && !(mode & QIODevice::ReadOnly))
        flags |= O_TRUNC;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0)
        return Result::failure(QString("%1: %2").arg(path, system_error()));
    return adopt_regular_file(file, fd, mode, path);
#endif
}

Result open_regular_for_reading(QFile &file, QIODevice::OpenMode mode)
{
#ifdef Q_OS_WIN
    // Named pipes live apart (\\.\pipe\), so a path of the installation cannot name one.
    if (!file.open(mode))
        return Result::failure(file.errorString());
    return Result();
#else
    const QString path = file.fileName();
    // No O_NOFOLLOW here, so a link is followed and its target is what gets tested.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Result::failure(QString("%1: %2").arg(path, system_error()));
    return adopt_regular_file(file, fd, mode, path);
#endif
}

Result write_whole_file(const QString &path, const QByteArray &bytes)
{
    const QString written = path + ".new";
    QFile file(written);
    Result opened = open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate);
    if (opened && (file.write(bytes) != bytes.size() || !file.flush()))
        opened = Result::failure(file.errorString());
    file.close();
    if (opened)
        opened = rename_own_file(written, path);
    if (!opened)
        remove_no_follow(written);
    return opened;
}

Result rename_own_file(const QString &from, const QString &to)
{
    // Renaming a link would move the link itself into place, so it is refused.
    if (path_kind(from) != Path_Kind::File)
        return Result::failure(QString("%1 is not a regular file").arg(from));
    const Path_Kind there = path_kind(to);
    // A regular file may stay, since the rename replaces it.
    if (there != Path_Kind::Missing && there != Path_Kind::File && !remove_no_follow(to))
        return Result::failure(QString("%1 cannot be removed: %2").arg(to, system_error()));
#ifdef Q_OS_WIN
    std::wstring a, b;
    // MOVEFILE_COPY_ALLOWED lets the move cross volumes; rename on Unix fails between file
    // systems.
    if (MoveFileExW(native(from, a), native(to, b), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return Result();
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return Result();
#endif
    return Result::failure(QString("cannot move %1 to %2: %3").arg(from, to, system_error()));
}
