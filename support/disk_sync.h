#pragma once

#include <QString>

// Makes what was written to a file, or the entries of a directory, durable on disk before the
// call returns, so a crash or power loss afterwards cannot undo it. False when that cannot be
// done; directories need no flush where the platform keeps no separate directory data (Windows).
bool sync_file(const QString &path);
bool sync_directory(const QString &path);
