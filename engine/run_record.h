#pragma once

#include "support/result.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// What a run learned beyond the lines of its window: the updater and installation it ran on, how
// it ended, the forms its files travelled in and the notes that have no place among the window's
// lines. One JSON file per run in the working area ("TEMP/runs/<time>_run.json"), written when the
// run ends; the newest `kept_records` stay.
class Run_Record
{
public:
    explicit Run_Record(const QString &dir);

    static constexpr int kept_records = 20;

    void set(const QString &key, const QJsonValue &value) { fields.insert(key, value); }
    QJsonValue value(const QString &key) const { return fields.value(key); }
    // A time-stamped line for the record alone.
    void note(const QString &stamped_line) { notes.append(stamped_line); }
    QJsonArray noted() const { return notes; }
    // A file of the pass: its entry, path, the form it came in ("plain", "compressed", "patch",
    // "reused": staged by an earlier run) and the bytes that travelled for it.
    void add_file(int entry, const QString &path, const QString &form, qint64 bytes);
    QJsonArray file_list() const { return files; }

    // Writes the record at `written_to`.
    Result write(QString *written_to);

private:
    QString dir;
    QJsonObject fields;
    QJsonArray notes;
    QJsonArray files;
};
