#pragma once

#include <QString>

// Makes what was written to a file, or the entries of a directory, durable on disk before the
// call returns, so a crash or power loss afterwards cannot undo it. False when that cannot be
// done; directories need no flush where the platform keeps no separate directory data (Windows).
bool sync_file(const QString &path);
bool sync_directory(const QString &path);
// Everything written to the file system that holds `path`, in one call (Linux: syncfs). False
// where the platform has no such call; the caller then syncs file by file.
bool sync_file_system(const QString &path);
// Asks the system to start writing `bytes` of the open file `descriptor` from `offset` to disk, and
// returns without waiting (Linux). A later flush then finds little left to write. Elsewhere, and
// for a descriptor that is not a file, it does nothing.
void start_writeback(int descriptor, qint64 offset, qint64 bytes);
