/*
 * Builds stamped message lines, as a QString or as UTF-8 bytes added to a caller's buffer, and
 * writes whole log texts to files. Both line builders cache the last stamp, so their objects carry
 * state from one line to the next. The byte path takes its stamp from the caller and recodes it
 * only when it differs.
 */
#include "support/message_line.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

const QString &Line_Stamp::now()
{
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != stamp_second) {
        stamp_second = second;
        stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
    }
    return stamp;
}

void append_utf8(QByteArray &to, const QString &text)
{
    const int size = text.size();
    const ushort *const units = text.utf16();
    ushort all = 0;
    for (int i = 0; i < size; ++i)
        all |= units[i];
    // The OR of all units reaches 0x80 exactly when one of them does: 'a' (0x61) with 'é' (0xE9)
    // gives 0xE9, so the text needs real encoding.
    if (all >= 0x80) {
        to += text.toUtf8();
        return;
    }
    const int at = to.size();
    to.resize(at + size);
    char *const out = to.data() + at;
    for (int i = 0; i < size; ++i)
        out[i] = char(units[i]);
}

void Stamped_Bytes::append(QByteArray &to, const QString &line_stamp, const QString &text)
{
    if (line_stamp != stamp) {
        stamp = line_stamp;
        stamp_bytes = line_stamp.toUtf8() + ' ';
    }
    to += stamp_bytes;
    append_utf8(to, text);
    to += '\n';
}

QString Line_Stamp::operator()(const QString &text)
{
    // Must come first: the lines below read `stamp`, which this refreshes.
    now();
    // Built in one allocation: a pass stamps a quarter of a million lines.
    QString line;
    line.reserve(stamp.size() + 1 + text.size());
    line.append(stamp).append(QLatin1Char(' ')).append(text);
    return line;
}

QString one_line(QString text)
{
    // Replaced one for one, so CR LF becomes two spaces.
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    return text;
}

QString write_log_file(const QString &log_dir, const QString &text)
{
    QDir dir(log_dir);
    if (!dir.exists())
        dir.mkpath(log_dir);

    QString file_name = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
    // Windows allows no colon in file names.
    file_name.replace(' ', '_').replace(':', '_');
    const QString path = log_dir + "/" + file_name + "_update.log";
    QFile log_file(path);
    if (!log_file.open(QIODevice::WriteOnly | QIODevice::Text))
        return QString();
    const QByteArray bytes = text.toUtf8();
    const bool written = log_file.write(bytes) == bytes.size();
    log_file.close();
    return written ? path : QString();
}
