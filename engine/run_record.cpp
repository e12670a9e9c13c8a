/*
 * Gathers the facts of one run in memory as JSON and puts them on disk in a single file. Nothing
 * reaches the directory until write is called; it then makes the directory, picks an unused
 * time-stamped name, writes the record and prunes the oldest ones beyond the cap.
 */
#include "engine/run_record.h"

#include "support/no_follow.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

Run_Record::Run_Record(const QString &dir) : dir(dir) {}

void Run_Record::add_file(int entry, const QString &path, const QString &form, qint64 bytes)
{
    // A JSON number is a double here, so byte counts are exact up to 2^53.
    files.append(QJsonObject{{"entry", entry}, {"path", path}, {"form", form}, {"bytes", double(bytes)}});
}

Result Run_Record::write(QString *written_to)
{
    written_to->clear();
    const Result made = make_own_dir(dir);
    if (!made)
        return made;
    QJsonObject record = fields;
    record.insert("files", files);
    record.insert("notes", notes);
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Indented);

    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd_hh_mm_ss_zzz");
    QString path = dir + "/" + stamp + "_run.json";
    // A second record in the same millisecond gets a number: its name ends in _2_run.json.
    for (int n = 2; path_kind(path) != Path_Kind::Missing && n < 100; ++n)
        path = dir + "/" + stamp + "_" + QString::number(n) + "_run.json";
    QFile out(path);
    const Result opened = open_no_follow(out, QIODevice::WriteOnly | QIODevice::Truncate);
    if (!opened)
        return opened;
    // The reason is read before close, which clears it, and the partial file is removed.
    if (out.write(text) != text.size() || !out.flush()) {
        const QString why = out.errorString();
        out.close();
        remove_no_follow(path);
        return Result::failure(why);
    }
    out.close();

    // The names sort by time: all but the newest go.
    QStringList records = QDir(dir).entryList({"*_run.json"}, QDir::Files | QDir::System | QDir::Hidden,
                                              QDir::Name);
    // The list is ascending, so with 21 records the first one goes and 20 stay.
    while (records.size() > kept_records)
        remove_no_follow(dir + "/" + records.takeFirst());
    *written_to = path;
    return Result();
}
