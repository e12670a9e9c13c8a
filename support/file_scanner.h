#pragma once

#include <QFileInfoList>
#include <QPair>
#include <QStringList>
#include <QVector>

#include <functional>

// Inventory of an installation tree: three parallel lists (file paths, bare names, MD5 digests),
// depth first, each directory's files before its subdirectories, names in case-insensitive order.
class File_Scanner
{
public:
    QVector<QStringList> scan(QString root, QStringList excluded);
    QVector<QStringList> scan(QString root, QString excluded);
    QVector<QStringList> scan_dirs(QStringList roots, QStringList excluded);
    // The same inventory with an empty digest for every file, for callers that only need names
    // and change what they find: it never enters a symbolically linked directory, so it stays
    // inside `root` and visits each directory once.
    QVector<QStringList> list(QString root, QStringList excluded);
    // The files list() gives, one at a time, in the same order, without keeping them; `visitor`
    // returns false to end the walk (visit then returns false too). When `wanted` is given, only
    // the files whose name it accepts are visited: the others are passed over as they are read,
    // before they are put in order.
    using Name_Filter = std::function<bool(const QString &name)>;
    bool visit(const QString &root, const QStringList &excluded,
               const std::function<bool(const QString &path, const QString &name)> &visitor,
               const Name_Filter &wanted = {});
    QVector<QStringList> collect(QString dir);
    QPair<QStringList, QStringList> walk(QString dir);
    QFileInfoList list_files(QString dir);
    QFileInfoList list_dirs(QString dir);
    QString digest_file(QString path);

private:
    // Excluded directories are pruned during the walk instead of walked and subtracted later.
    enum class Links
    {
        Follow,
        Skip
    };
    void walk_into(const QString &dir, const QStringList &excluded, Links links, QStringList &paths,
                   QStringList &names);
    bool visit_into(const QString &dir, const QStringList &excluded, Links links,
                    const std::function<bool(const QString &path, const QString &name)> &visitor,
                    const Name_Filter &wanted);
};
