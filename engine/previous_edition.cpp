/*
 * Keeps one replaced edition as a folder of numbered old copies beside a JSON record, and reads it
 * back. keep() builds the folder under a temporary name and renames it into place last, so the
 * final name appears only with its record written. load() checks the record entry by entry, and
 * one bad entry makes the whole edition unusable. Both must agree on the record's keys and version
 * number.
 */
#include "engine/previous_edition.h"

#include "engine/manifest.h"
#include "engine/run_text.h"
#include "support/digest.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const char *const record_name = "edition.json";

// One to 16 UTF-16 units without control characters: "2.10.3" passes, an empty text or one with a
// line break does not.
bool is_edition(const QString &text)
{
    if (text.isEmpty() || text.size() > 16)
        return false;
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

// The leading slash stands for the installation's root. The manifest's check takes a path with its
// file name, so "/bin/app" goes in together with "app".
bool is_installation_path(const QString &path)
{
    return path.startsWith('/') && Manifest::check_path(path, path.section('/', -1));
}

// QFile buffers what it writes, so a full disk may show only at flush(). Without that call keep()
// could take a cut record for a whole one and drop the earlier edition.
Result write_record(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    Result opened = open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate);
    if (opened && (file.write(bytes) != bytes.size() || !file.flush()))
        opened = Result::failure(file.errorString());
    return opened;
}

} // namespace

// `root` must come without a trailing slash, as targets are matched against it plus "/". `*bytes`
// grows copy by copy and is the full sum only on success.
Result Previous_Edition::keep(const QString &temp_dir, const QString &root, const Kept &about,
                              const QVector<Staged_Install::Replaced> &replaced, qint64 *bytes)
{
    *bytes = 0;
    const QString building = dir_of(temp_dir) + ".new";
    remove_no_follow(building);
    Result made = make_own_dir(building + "/files");
    if (!made)
        return made;
    QJsonArray files;
    QJsonArray added;
    QJsonArray added_dirs;
    for (int k = 0; k < replaced.size(); ++k) {
        const Staged_Install::Replaced &r = replaced[k];
        if (!r.target.startsWith(root + "/"))
            continue;
        // Cut just before the slash: with root "/opt/app", "/opt/app/bin/tool" becomes
        // "/bin/tool", the form load() demands.
        const QString path = r.target.mid(root.size());
        if (!r.had_old) {
            added.append(path);
            for (const QString &dir : r.created_dirs)
                if (dir.startsWith(root + "/"))
                    added_dirs.append(dir.mid(root.size()));
            continue;
        }
        // The index in `replaced` names the copy, so files of one name from different folders
        // cannot collide. Added files use up their index too: if entry 0 was added and entry 1
        // replaced, the first copy is "1".
        const QString kept = QString::number(k);
        const QString copy = building + "/files/" + kept;
        // Moved when it can be (the same file system), copied otherwise; the install's end removes
        // what is left of it.
        if (!rename_own_file(r.backup, copy) &&
            (path_kind(r.backup) != Path_Kind::File || !QFile::copy(r.backup, copy))) {
            remove_no_follow(building);
            return Result::failure(Run_Text::tr("cannot keep the old copy of %1").arg(r.target));
        }
        const qint64 size = QFileInfo(copy).size();
        *bytes += size;
        files.append(QJsonObject{
            {"path", path}, {"kept", kept}, {"md5", file_digest_hex(copy)}, {"size", double(size)}});
    }
    const QJsonObject record{{"version", 1},
                             {"edition", about.edition},
                             {"replaced_by", about.replaced_by},
                             {"main", about.main_path},
                             {"files", files},
                             {"added", added},
                             {"added_dirs", added_dirs},
                             {"bytes", double(*bytes)}};
    const Result written = write_record(building + "/" + record_name, QJsonDocument(record).toJson());
    if (!written) {
        remove_no_follow(building);
        return written;
    }
    // The earlier edition goes only now that the new one is complete, and must go before the
    // rename, which does not replace a folder holding files. If the rename then fails, neither
    // edition is left.
    forget(temp_dir);
    if (!QDir().rename(building, dir_of(temp_dir))) {
        remove_no_follow(building);
        return Result::failure(Run_Text::tr("cannot keep the previous edition in %1").arg(dir_of(temp_dir)));
    }
    return Result();
}

void Previous_Edition::forget(const QString &temp_dir)
{
    remove_no_follow(dir_of(temp_dir));
}

// `*kept` is filled while the record is being checked, so after a failure it may hold part of an
// edition.
Result Previous_Edition::load(const QString &temp_dir, Kept *kept)
{
    *kept = Kept();
    const QString dir = dir_of(temp_dir);
    if (path_kind(dir) != Path_Kind::Directory || path_kind(dir + "/files") != Path_Kind::Directory)
        return Result::failure(Run_Text::tr("no earlier edition is kept on this installation"));
    QFile file(dir + "/" + record_name);
    QByteArray text;
    // A record that cannot be opened leaves `text` empty, which parses to an empty object; its
    // version then reads as 0 and is refused below.
    if (open_no_follow(file, QIODevice::ReadOnly))
        text = file.read(64 * 1024 * 1024);
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    const auto unusable = [](const QString &why) {
        return Result::failure(
            Run_Text::tr("the earlier edition kept on this installation cannot be used (%1)").arg(why));
    };
    if (record.value("version").toInt() != 1)
        return unusable(Run_Text::tr("its record cannot be read"));
    kept->edition = record.value("edition").toString();
    kept->replaced_by = record.value("replaced_by").toString();
    kept->main_path = record.value("main").toString();
    if (!is_edition(kept->edition) || !is_edition(kept->replaced_by))
        return unusable(Run_Text::tr("its editions are not editions"));
    if (!kept->main_path.isEmpty() && !is_installation_path(kept->main_path))
        return unusable(Run_Text::tr("it names %1 as the main program").arg(kept->main_path));
    for (const QJsonValue &value : record.value("files").toArray()) {
        const QJsonObject entry = value.toObject();
        File f;
        f.path = entry.value("path").toString();
        f.kept = entry.value("kept").toString();
        f.md5 = entry.value("md5").toString();
        f.size = qint64(entry.value("size").toDouble());
        if (!is_installation_path(f.path))
            return unusable(Run_Text::tr("it names %1, which is not a file of the installation").arg(f.path));
        if (f.md5.size() != 32)
            return unusable(Run_Text::tr("its record cannot be read"));
        // Old copies are numbered files of the kept folder; a name of another form is not one of
        // them, wherever it would lead.
        bool number = false;
        // Tested before the name is turned into a full path: "12" is a number, "../12" is not.
        f.kept.toUInt(&number);
        f.kept = dir + "/files/" + f.kept;
        if (!number || path_kind(f.kept) != Path_Kind::File)
            return unusable(Run_Text::tr("the old copy of %1 is missing").arg(f.path));
        kept->bytes += f.size;
        kept->files.append(f);
    }
    for (const QJsonValue &value : record.value("added").toArray()) {
        if (!is_installation_path(value.toString()))
            return unusable(
                Run_Text::tr("it names %1, which is not a file of the installation").arg(value.toString()));
        kept->added.append(value.toString());
    }
    for (const QJsonValue &value : record.value("added_dirs").toArray()) {
        const QString path = value.toString();
        // The manifest's check is for files, so a folder is tested through an imaginary file "x"
        // in it: "/bin/extra" is checked as "/bin/extra/x".
        if (!path.startsWith('/') || !Manifest::check_path(path + "/x", "x"))
            return unusable(Run_Text::tr("it names %1, which is not a folder of the installation").arg(path));
        kept->added_dirs.append(path);
    }
    // An update that only added files still passes: removing them is enough to return.
    if (kept->files.isEmpty() && kept->added.isEmpty())
        return unusable(Run_Text::tr("it holds nothing"));
    return Result();
}
