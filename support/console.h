#pragma once

// A windowed (GUI-subsystem) program on Windows starts without a console; when it was started from
// one and its output is not redirected to a file or pipe, this connects standard output and error
// to that console, set to UTF-8. Elsewhere they are connected already and this does nothing.
void attach_parent_console();
