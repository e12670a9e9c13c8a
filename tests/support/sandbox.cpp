/*
 * Builds installations and release sites on disk for tests and reads them back for comparison. A
 * Sandbox reads and writes one installation tree by relative paths. A Release_Site gathers files
 * with add(), and publish() writes them out along with a manifest made from the same list. A
 * file's index in that list ties together its manifest keys, its URL and its place on disk, so
 * files have to be added before publishing and their order counts.
 */
#include "support/sandbox.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

Sandbox::Sandbox(const QString &product) : name(product)
{
    root_dir = tmp.path() + "/" + product + "Suite";
    QDir().mkpath(root_dir + "/Update");
    QDir().mkpath(root_dir + "/Config");
}

void Sandbox::write(const QString &relative_path, const QByteArray &content) const
{
    write_file(root_dir + "/" + relative_path, content);
}

QByteArray Sandbox::read(const QString &relative_path) const
{
    return read_file(root_dir + "/" + relative_path);
}

// `extra` follows directly after TeamWeb: plain keys still belong to [Current], while a section
// header in it opens a new section.
void Sandbox::write_update_ini(const QString &edition, const QString &team_web, const QString &extra) const
{
    write("Config/update.ini", QString("[Current]\nName=%1\nEdition=%2\nTeamWeb=%3\n%4")
                                   .arg(name, edition, team_web, extra)
                                   .toUtf8());
}

QStringList Sandbox::logs() const
{
    // Sorted by name, so last_log() returns the last by name, whatever the file times say.
    return QDir(root_dir + "/log").entryList({"*_update.log"}, QDir::Files, QDir::Name);
}

QString Sandbox::last_log() const
{
    const QStringList all = logs();
    // A text file: on Windows its lines end in CR LF.
    return all.isEmpty() ? QString() : QString::fromUtf8(read("log/" + all.last())).replace("\r\n", "\n");
}

// Keys are relative to `dir`, so the maps of two trees in different places can be compared
// directly. Empty directories leave no trace in the map.
QMap<QString, QByteArray> Sandbox::snapshot(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files.insert(QDir(dir).relativeFilePath(path), file.readAll());
    }
    return files;
}

QMap<QString, QByteArray> Sandbox::installed(const QString &root)
{
    auto files = snapshot(root);
    // erase() already returns the next entry, so the iterator is advanced only past entries that
    // stay.
    for (auto it = files.begin(); it != files.end();)
        it = it.key().startsWith("TEMP/") || it.key().startsWith("log/") ? files.erase(it) : std::next(it);
    return files;
}

// A file that is missing or cannot be opened reads as empty.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

QString Sandbox::md5(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
}

void Release_Site::add(const QString &install_path, const QByteArray &content)
{
    entries.append({install_path, content});
}

// The numbered directory keeps files of the same name apart: "a/x.dll" and "b/x.dll" become
// files/0/x.dll and files/1/x.dll. Only the URL is percent-encoded ("a b.txt" as "a%20b.txt");
// publish() stores the plain name, which the web server finds after decoding.
QString Release_Site::url_of(int n, const QString &base_url) const
{
    const QString file = QFileInfo(entries.at(n).first).fileName();
    return base_url + "/files/" + QString::number(n) + "/" + QUrl::toPercentEncoding(file);
}

QString Release_Site::manifest(const QString &edition, const QString &base_url) const
{
    QString files, md5s, urls, paths, size_lines;
    qint64 total = 0;
    for (int n = 0; n < entries.size(); ++n) {
        const QString key = QString::number(n);
        size_lines += "Size_" + key + "=" + QString::number(entries.at(n).second.size()) + "\n";
        total += entries.at(n).second.size();
        files += "File_" + key + "=\"" + QFileInfo(entries.at(n).first).fileName() + "\"\n";
        md5s += "Md5_" + key + "=" + Sandbox::md5(entries.at(n).second) + "\n";
        urls += "Url_" + key + "=\"" + url_of(n, base_url) + "\"\n";
        paths += "Path_" + key + "=\"" + entries.at(n).first + "\"\n";
    }
    // The four lists go in through a single arg() call because the URLs may hold sequences such as
    // "%2B", which a further call would take for the placeholder %2. With `sizes` set, files of 3
    // and 5 bytes add Size_0=3, Size_1=5 and, in a second [Current] section, Total_Size=8.
    return QString("[Current]\nEdition=%1\nCount=%2\nMain_Number=%3\n\n[File]\n%4\n[Md5]\n%5\n[Url]\n%6\n["
                   "Path]\n%7")
               .arg(edition)
               .arg(entries.size())
               .arg(main)
               .arg(files, md5s, urls, paths) +
           (sizes ? "\n[Size]\n" + size_lines + "\n[Current]\nTotal_Size=" + QString::number(total) + "\n"
                  : QString());
}

void Release_Site::publish(const QString &product, const QString &platform, const QString &edition,
                           const QString &base_url) const
{
    // The files are written before the manifest, so a new manifest does not name files that are
    // still to come.
    for (int n = 0; n < entries.size(); ++n) {
        const QString path =
            dir + "/files/" + QString::number(n) + "/" + QFileInfo(entries.at(n).first).fileName();
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(entries.at(n).second);
    }
    QDir().mkpath(dir + "/update/latest");
    const QString path = dir + "/update/latest/inf_" + product + "_" + platform + ".ini";
    // Read before the file is opened for writing, which changes the time; it is invalid when there
    // was no manifest yet.
    const QDateTime earlier = QFileInfo(path).lastModified();
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(manifest(edition, base_url).toUtf8());
    // As the publisher does: nginx's validators of a manifest rewritten within the same second
    // (and of the same size) would be the old one's, and a client would keep its old copy.
    file.flush();
    // A manifest of 10:00:05 rewritten in that second is set to 10:00:06. A third one, still in
    // that second, finds 10:00:06 and gets 10:00:07, which is why the test is "not older" and not
    // "equal". The flush has to come first, as a later write would set the time anew.
    if (earlier.isValid() && earlier.toSecsSinceEpoch() >= QFileInfo(path).lastModified().toSecsSinceEpoch())
        file.setFileTime(earlier.addSecs(1), QFileDevice::FileModificationTime);
}

// Each operation stands to the left of "&& all", so one failure is remembered but the remaining
// entries are still copied. A file already present at the target counts as a failure, since
// QFile::copy() does not overwrite.
bool copy_tree(const QString &from, const QString &to)
{
    bool all = QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        // Links are tested first because isDir() follows them, and a link to a directory would
        // otherwise be recreated as a plain directory.
        if (info.isSymLink())
            all = QFile::link(info.symLinkTarget(), target) && all;
        else if (info.isDir())
            all = QDir().mkpath(target) && all;
        else
            all = QFile::copy(path, target) && all;
    }
    return all;
}
