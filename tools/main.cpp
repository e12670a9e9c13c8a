/*
 * Hands the program's arguments to the publish command, whose result becomes the exit code.
 */
#include "support/heap.h"
#include "tools/publish_command.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

int main(int argc, char *argv[])
{
    tune_heap();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    // The last constructor argument is zero when stderr goes to a file or pipe; arguments() needs
    // `app` to exist.
    return Publish_Command(out, err, isatty(fileno(stderr))).run(QCoreApplication::arguments());
}
