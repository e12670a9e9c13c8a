#pragma once

#include <QString>

// True when the updater runs from a Windows path: the executable's directory begins with an
// upper-case drive letter and a colon.
bool isWindows();

// The drive-letter test on any path, so it can be checked for Windows paths on every platform.
bool is_windows_path(const QString &path);

// The updater directory for an executable that lies in `app_dir`: its parent when the executable
// sits in a folder named exactly "bin", `app_dir` itself otherwise.
QString updater_dir_for(const QString &app_dir);
