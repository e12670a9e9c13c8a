#pragma once

#include <QByteArray>
#include <QString>

// Message lines carry the local time to the second: "yyyy-MM-dd hh:mm:ss <text>".
class Line_Stamp
{
public:
    QString operator()(const QString &text);
    // The stamp of this second alone, for a line put together in place: "yyyy-MM-dd hh:mm:ss".
    const QString &now();

private:
    // Formatting local time costs more than the rest of a line; a pass writes many per second.
    QString stamp;
    qint64 stamp_second = -1;
};

// Appends `text` to `to` as UTF-8, as QString::toUtf8 writes it. A line of ASCII (nearly every
// line a pass says) is copied straight in, without a UTF-8 copy of its own first.
void append_utf8(QByteArray &to, const QString &text);

// Puts stamped lines together as UTF-8, "<stamp> <text>" and a line feed, for the log and the
// console: a pass says a quarter of a million lines, and the stamp's bytes are made once a second.
class Stamped_Bytes
{
public:
    void append(QByteArray &to, const QString &stamp, const QString &text);

private:
    QString stamp;
    QByteArray stamp_bytes; // its UTF-8 with the space after it
};

// `text` as a single line: every line break or other control character becomes a space. For the
// reports we put together from values read from files (an edition, a reason), which must stay one
// line for the scripts and the log that read them.
QString one_line(QString text);

// Writes `text` (UTF-8, no byte-order mark) to a new log file "<yyyy-MM-dd_hh_mm_ss>_update.log" in
// `log_dir`, creating the directory when needed. Returns the file's path, or an empty string when
// it could not be written.
QString write_log_file(const QString &log_dir, const QString &text);
