/*
 * Pushes written data to disk, with one set of functions for Windows and one for Unix-like
 * systems. On the latter, files and directories share one helper that opens, flushes and closes,
 * while flushing a whole file system and starting early writeback act on Linux only.
 */
#include "support/disk_sync.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
bool sync_file(const QString &path)
{
    // FlushFileBuffers needs a handle with write access. Sharing everything lets this open succeed
    // beside other handles that allow writing.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(handle);
    CloseHandle(handle);
    return flushed;
}

bool sync_directory(const QString &)
{
    return true;
}

bool sync_file_system(const QString &)
{
    return false;
}

void start_writeback(int, qint64, qint64) {}
#else
namespace {

bool sync_path(const QString &path, int flags)
{
    // fsync works on the file, not on the descriptor, so a fresh read-only one also flushes what
    // was written through others.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

bool sync_file(const QString &path)
{
    return sync_path(path, O_RDONLY);
}

bool sync_directory(const QString &path)
{
    return sync_path(path, O_RDONLY | O_DIRECTORY);
}

bool sync_file_system(const QString &path)
{
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Any descriptor on the file system will do, so the path may name a file or a directory.
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
#else
    Q_UNUSED(path)
    return false;
#endif
}

void start_writeback(int descriptor, qint64 offset, qint64 bytes)
{
#ifdef Q_OS_LINUX
    // A length of 0 would mean everything up to the end of the file, so it is kept from the call.
    if (descriptor >= 0 && bytes > 0)
        ::sync_file_range(descriptor, offset, bytes, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(descriptor)
    Q_UNUSED(offset)
    Q_UNUSED(bytes)
#endif
}
#endif
