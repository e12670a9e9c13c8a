#pragma once

#include "dialog/update_dialog.h"
#include "support/run_probe.h"

#include <QDebug>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>

// Reads what an update dialog has written, without the time stamps.
inline QStringList messages_of(Update_Dialog &dialog)
{
    dialog.update_run()->flush_lines(); // what the run wrote this turn of the event loop
    static const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    QStringList lines = dialog.findChild<QPlainTextEdit *>("plainTextEdit")->toPlainText().split('\n');
    for (QString &line : lines)
        line.remove(stamp);
    return lines;
}

inline bool has_message(Update_Dialog &dialog, const QString &text)
{
    return messages_of(dialog).contains(text);
}

inline bool has_message_starting(Update_Dialog &dialog, const QString &prefix)
{
    for (const QString &line : messages_of(dialog))
        if (line.startsWith(prefix))
            return true;
    return false;
}
