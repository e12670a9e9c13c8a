#pragma once

#include <QProcessEnvironment>

// Which event loop Qt gives the threads of this process.
//
// Qt's GLib-based loop wakes a thread with a system call for every event posted to it. A body
// read over TLS crosses from Qt's network thread to ours a few KB at a time, one event each, so
// one GiB costs about a million such calls and a quarter of the run. Qt's own loop wakes a
// thread once for all the events posted while it was busy.
//
// Called before the application object exists. With `main_thread_too` every thread gets Qt's own
// loop: for a run without a window. A window keeps GLib's on its own thread, since the desktop's
// dialogs (a GTK file dialog) are driven by it; Qt's threads get Qt's own either way.
void use_plain_event_loops(bool main_thread_too);

// The environment for a program the updater starts: the one the updater was given, without what
// use_plain_event_loops() added to it, so that the suite picks its own loops.
QProcessEnvironment started_program_environment();
