#pragma once

#include <QString>

#include <thread>

// How the platform's file system compares file names: Windows without regard to case, Linux exactly.
#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity file_name_case = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity file_name_case = Qt::CaseSensitive;
#endif

// True when the updater runs from a Windows path: the executable's directory begins with an
// upper-case drive letter and a colon.
bool isWindows();

// The drive-letter test on any path, so it can be checked for Windows paths on every platform.
bool is_windows_path(const QString &path);

// The updater directory for an executable that lies in `app_dir`: its parent when the executable
// sits in a folder named exactly "bin", `app_dir` itself otherwise.
QString updater_dir_for(const QString &app_dir);

// The cores this process may run on: those its affinity allows (a container given two cores of a
// larger machine, a `taskset`), otherwise what Qt counts.
int usable_cores();

// The calling thread runs only while a core would otherwise stand idle (work done ahead that may
// not be needed). Where the system has no such class, it stays as it is.
void run_only_when_idle();
// `thread` runs as any other again, for its work is now waited for.
void run_normally(std::thread &thread);
