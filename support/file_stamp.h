#pragma once

#include <QString>

// What the file system says of a file, enough to tell that its content cannot have changed since
// it was last looked at without someone forging these on purpose: size, modification and change
// times in nanoseconds, and its identity (inode and device; on Windows the file index and volume).
struct File_Stamp
{
    qint64 size = -1;
    qint64 modified_ns = 0;
    qint64 changed_ns = 0;
    quint64 inode = 0;
    quint64 device = 0;

    bool valid() const { return size >= 0; }
    bool operator==(const File_Stamp &other) const
    {
        return size == other.size && modified_ns == other.modified_ns && changed_ns == other.changed_ns &&
               inode == other.inode && device == other.device;
    }
    bool operator!=(const File_Stamp &other) const { return !(*this == other); }
};

// The stamp of the regular file at `path`, not following a final link; invalid when there is none.
File_Stamp stamp_of(const QString &path);

// Stamps of many files, one after another, as stamp_of() takes them. A file in the directory of
// the one before is looked up from that directory instead of from the top again: the files of an
// installation come in the order of their paths, most of them beside the one before.
class Stamp_Reader
{
public:
    Stamp_Reader() = default;
    ~Stamp_Reader();
    Stamp_Reader(const Stamp_Reader &) = delete;
    Stamp_Reader &operator=(const Stamp_Reader &) = delete;

    File_Stamp stamp(const QString &path);

private:
#ifndef Q_OS_WIN
    QByteArray dir;  // the directory of the file before
    int dir_fd = -1; // open on it; -1 when it could not be opened
#endif
};

// A directory's identity on this machine (its path, device and inode), so that something recorded
// for one directory is not taken for another's, a copy included.
QByteArray directory_identity(const QString &path);
