#pragma once

#include <QFileInfoList>
#include <QPair>
#include <QStringList>
#include <QVector>

// Inventory of an installation tree: three parallel lists (file paths, bare names, MD5 digests),
// depth first, each directory's files before its subdirectories, names in case-insensitive order.
class File_Scanner
{
public:
    enum class Digests
    {
        Compute,
        Skip
    };

    QVector<QStringList> scan(QString root, QStringList excluded);
    QVector<QStringList> scan(QString root, QString excluded);
    QVector<QStringList> scan_dirs(QStringList roots, QStringList excluded,
                                   Digests digests = Digests::Compute);
    // The same inventory with an empty digest for every file: for callers that only need names.
    QVector<QStringList> list(QString root, QStringList excluded);
    QVector<QStringList> collect(QString dir);
    QPair<QStringList, QStringList> walk(QString dir);
    QFileInfoList list_files(QString dir);
    QFileInfoList list_dirs(QString dir);
    QString digest_file(QString path);

private:
    // Excluded directories are pruned during the walk instead of walked and subtracted later.
    void walk_into(const QString &dir, const QStringList &excluded, QStringList &paths, QStringList &names);
};
