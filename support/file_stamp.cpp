/*
 * Takes stamps of regular files and identities of directories, through handles on Windows and the
 * stat calls elsewhere. A stamp starts out invalid, with size -1, and is filled in only once the
 * lookup succeeded and showed a regular file. Stamp_Reader gives the same stamps for a run of
 * paths; outside Windows it keeps the last directory open between calls, so it carries state from
 * one path to the next.
 */
#include "support/file_stamp.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
File_Stamp stamp_of(const QString &path)
{
    File_Stamp stamp;
    // The flags open a link itself instead of its target, and let directories be opened at all;
    // the attribute tests below then turn both away, leaving the stamp invalid.
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return stamp;
    FILE_BASIC_INFO basic;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        stamp.size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // 100-nanosecond ticks since 1601, which overflow 64 bits as nanoseconds: count them from
        // 1970 as the rest of the program does (the cache compares them with the clock).
        const qint64 ticks_to_1970 = 116444736000000000LL;
        // One second after the start of 1970 is 10000000 ticks past the offset, which times 100
        // gives 1000000000 ns.
        stamp.modified_ns = (basic.LastWriteTime.QuadPart - ticks_to_1970) * 100;
        stamp.changed_ns = (basic.ChangeTime.QuadPart - ticks_to_1970) * 100;
        stamp.inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        stamp.device = info.dwVolumeSerialNumber;
    }
    CloseHandle(handle);
    return stamp;
}

Stamp_Reader::~Stamp_Reader() = default;

File_Stamp Stamp_Reader::stamp(const QString &path)
{
    return stamp_of(path);
}

QByteArray directory_identity(const QString &path)
{
    QByteArray identity = QDir(path).absolutePath().toUtf8();
    // Without the reparse point flag a link is followed, so the numbers are those of the directory
    // it leads to. If the open or the query fails, the identity is the path alone.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return identity;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info))
        identity += " " + QByteArray::number(quint64(info.dwVolumeSerialNumber)) + ":" +
                    QByteArray::number((quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    CloseHandle(handle);
    return identity;
}
#else
namespace {

File_Stamp stamp_from(const struct stat &st)
{
    File_Stamp stamp;
    if (!S_ISREG(st.st_mode))
        return stamp;
    stamp.size = st.st_size;
    // Seconds and remainder become one number: 2 s and 5 ns give 2000000005.
    stamp.modified_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed_ns = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.inode = st.st_ino;
    stamp.device = st.st_dev;
    return stamp;
}

} // namespace

File_Stamp stamp_of(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return File_Stamp();
    return stamp_from(st);
}

Stamp_Reader::~Stamp_Reader()
{
    if (dir_fd >= 0)
        ::close(dir_fd);
}

File_Stamp Stamp_Reader::stamp(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int slash = encoded.lastIndexOf('/');
    // With no slash, or only the leading one as in "/a", there is no directory text to open before
    // it, so the whole path is looked up.
    if (slash <= 0)
        return stamp_of(path);
    // fromRawData compares without copying. After "/a/b/c", the path "/a/b/d" has its last slash
    // at 4 and the same "/a/b" before it, so the open descriptor is used again.
    if (QByteArray::fromRawData(encoded.constData(), slash) != dir) {
        if (dir_fd >= 0)
            ::close(dir_fd);
        // Remembered even if the open below fails: further files of that directory then go
        // straight to stamp_of() instead of trying the open each time.
        dir = encoded.left(slash);
#ifdef O_PATH
        // O_PATH needs no read permission on the directory, only the right to reach it, which is
        // enough for fstatat.
        dir_fd = ::open(dir.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
        dir_fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    }
    if (dir_fd < 0)
        return stamp_of(path);
    struct stat st;
    // Only the bare name is resolved here, and a final link is not followed, just as lstat does in
    // stamp_of().
    if (::fstatat(dir_fd, encoded.constData() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return File_Stamp();
    return stamp_from(st);
}

QByteArray directory_identity(const QString &path)
{
    QByteArray identity = QDir(path).absolutePath().toUtf8();
    struct stat st;
    // stat follows a link, so device and inode belong to the directory reached, while the text
    // before them keeps the path as given, made absolute.
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        identity +=
            " " + QByteArray::number(quint64(st.st_dev)) + ":" + QByteArray::number(quint64(st.st_ino));
    return identity;
}
#endif
