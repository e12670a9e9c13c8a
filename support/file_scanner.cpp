#include "support/file_scanner.h"

#include "support/digest.h"

#include <QDir>

QVector<QStringList> File_Scanner::scan(QString root, QStringList excluded)
{
    return scan_dirs(QStringList{root}, excluded);
}

QVector<QStringList> File_Scanner::scan(QString root, QString excluded)
{
    return scan_dirs(QStringList{root}, QStringList{excluded});
}

QVector<QStringList> File_Scanner::list(QString root, QStringList excluded)
{
    QStringList paths;
    QStringList names;
    visit(root, excluded, [&](const QString &path, const QString &name) {
        paths.append(path);
        names.append(name);
        return true;
    });
    QStringList sums;
    for (int k = 0; k < paths.size(); ++k)
        sums.append(QString(""));
    return {paths, names, sums};
}

QVector<QStringList> File_Scanner::scan_dirs(QStringList roots, QStringList excluded)
{
    QStringList paths;
    QStringList names;
    for (const QString &root : qAsConst(roots))
        walk_into(root, excluded, Links::Follow, paths, names);

    QStringList sums;
    sums.reserve(paths.size());
    for (const QString &path : qAsConst(paths))
        sums.append(digest_file(path));
    return {paths, names, sums};
}

QVector<QStringList> File_Scanner::collect(QString dir)
{
    const auto listing = walk(dir);
    if (!QDir(dir).exists() || listing.first.isEmpty())
        return {QStringList(), QStringList(), QStringList()};
    QStringList sums;
    for (const QString &path : listing.first)
        sums.append(digest_file(path));
    return {listing.first, listing.second, sums};
}

QPair<QStringList, QStringList> File_Scanner::walk(QString dir)
{
    QStringList paths;
    QStringList names;
    walk_into(dir, QStringList(), Links::Follow, paths, names);
    return {paths, names};
}

void File_Scanner::walk_into(const QString &dir, const QStringList &excluded, Links links, QStringList &paths,
                             QStringList &names)
{
    if (excluded.contains(dir) || !QDir(dir).exists())
        return;
    for (const QFileInfo &info : list_files(dir)) {
        paths.append(info.filePath());
        names.append(info.fileName());
    }
    for (const QFileInfo &info : list_dirs(dir)) {
        if (links == Links::Follow || !info.isSymLink())
            walk_into(info.filePath(), excluded, links, paths, names);
    }
}

bool File_Scanner::visit(const QString &root, const QStringList &excluded,
                         const std::function<bool(const QString &, const QString &)> &visitor)
{
    return visit_into(root, excluded, visitor);
}

bool File_Scanner::visit_into(const QString &dir, const QStringList &excluded,
                              const std::function<bool(const QString &, const QString &)> &visitor)
{
    if (excluded.contains(dir) || !QDir(dir).exists())
        return true;
    for (const QFileInfo &info : list_files(dir))
        if (!visitor(info.filePath(), info.fileName()))
            return false;
    for (const QFileInfo &info : list_dirs(dir))
        if (!info.isSymLink() && !visit_into(info.filePath(), excluded, visitor))
            return false;
    return true;
}

QFileInfoList File_Scanner::list_files(QString dir)
{
    QDir directory(dir);
    if (!directory.exists())
        return {};
    return directory.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDot, QDir::NoSort);
}

QFileInfoList File_Scanner::list_dirs(QString dir)
{
    QDir directory(dir);
    if (!directory.exists())
        return {};
    return directory.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
}

QString File_Scanner::digest_file(QString path)
{
    const QString digest = file_digest_hex(path);
    return digest.isNull() ? QString("") : digest;
}
