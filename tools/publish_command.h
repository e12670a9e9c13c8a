#pragma once

#include <QStringList>

class QTextStream;

// The publisher's command line: update-publish [options] | keygen FILE. It reads the arguments,
// says what is missing or malformed with the usage, and runs the publisher.
class Publish_Command
{
public:
    // `terminal`: standard error is a terminal, so progress may be drawn there.
    Publish_Command(QTextStream &out, QTextStream &err, bool terminal)
        : out(out), err(err), terminal(terminal)
    {
    }

    // `arguments` as QCoreApplication::arguments() gives them; returns the exit status.
    int run(const QStringList &arguments);

private:
    QTextStream &out;
    QTextStream &err;
    bool terminal;
};
