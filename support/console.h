#pragma once

// A windowed (GUI-subsystem) program on Windows starts without a console; when it was started from
// one, this connects standard output and error to it. Elsewhere they are connected already and
// this does nothing.
void attach_parent_console();
