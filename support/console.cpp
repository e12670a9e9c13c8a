#include "support/console.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <cstdio>
#include <windows.h>

namespace {

bool redirected(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN &&
           GetFileType(handle) != FILE_TYPE_CHAR;
}

} // namespace

void attach_parent_console()
{
    // Output that already goes to a file or a pipe (a script, a scheduled task) stays there.
    if (redirected(STD_OUTPUT_HANDLE) || redirected(STD_ERROR_HANDLE))
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    SetConsoleOutputCP(CP_UTF8); // what the program prints is UTF-8
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}
#else
void attach_parent_console() {}
#endif
