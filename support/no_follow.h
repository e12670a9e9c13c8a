#pragma once

#include "support/result.h"

#include <QIODevice>
#include <QString>

class QFile;

// The updater's own working area (TEMP/ below the installation root) is writable by whoever can
// write the installation, so whatever is found there may be a symbolic link put in place of a
// file or folder of ours. These helpers never follow one: a link where a file or folder of ours
// belongs is foreign and is removed (the link, never what it points to), and trees are removed
// by unlinking links instead of entering them. On Windows a reparse point (a symbolic link or a
// junction) counts as a link.

enum class Path_Kind
{
    Missing,
    File,      // a regular file
    Directory, // a real directory
    Link,      // a symbolic link or reparse point, whatever it points to
    Other,     // a device, FIFO or socket
};

// What stands at `path` itself, without following a link there.
Path_Kind path_kind(const QString &path);
bool is_link(const QString &path);

// Makes `path` a real directory: a link, file or other entry standing there is removed first,
// then it is created with its missing parents up to the working area (TEMP); the folder the
// working area stands in must exist (through a link, if it is one) and is never made or removed.
Result make_own_dir(const QString &path);

// Opens `file` (its file name set) without following a link at its path, as a regular file only.
// When `mode` writes, a link or other entry standing at the path is removed first and the file is
// created if missing; a read of a link fails. The file is opened from a descriptor, so Qt forgets
// its name: the caller keeps the path.
Result open_no_follow(QFile &file, QIODevice::OpenMode mode);

// Opens `file` (its file name set) for reading when its path, a link there followed, names a
// regular file. A named pipe, socket or device is refused at once: opening a pipe waits for a
// writer that may never come, and a device can have no end. Opened from a descriptor, as above.
Result open_regular_for_reading(QFile &file, QIODevice::OpenMode mode = QIODevice::ReadOnly);

// Removes the file, link or whole tree at `path`; links inside are unlinked, never entered, and a
// link at `path` itself is removed as a link. True when nothing stands there afterwards.
bool remove_no_follow(const QString &path);

// Renames `from` to `to` (replacing a file there) when `from` is a regular file, not a link.
Result rename_own_file(const QString &from, const QString &to);

// Writes `bytes` to "<path>.new" and renames it to `path`: a run killed at any point leaves the
// file there whole, as before or as now, never cut. Not flushed to the disk.
Result write_whole_file(const QString &path, const QByteArray &bytes);
