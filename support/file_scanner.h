#pragma once

#include <QFileInfoList>
#include <QPair>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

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
    // What a walk read of each directory, with the directory's stamp from when it was read.
    struct Listing;
    // When `earlier` is given, a directory it holds is taken as it was read then, while its stamp
    // shows that nothing was added to it, removed or renamed in it since (and it was not changed
    // in the seconds before it was read, when a change need not show in its stamp); any other is
    // read now. The walk is then the one a walk of its own would make.
    bool visit(const QString &root, const QStringList &excluded,
               const std::function<bool(const QString &path, const QString &name)> &visitor,
               const Name_Filter &wanted = {}, const Listing *earlier = nullptr);
    // Reads ahead what visit() with the same `root`, `excluded` and `wanted` would, for a later
    // visit to take; ends early, keeping what it read, once `stop` is set. A directory changed at
    // or after `settled_before_ns` (since the epoch) is not taken later. By default that is the
    // start of the second before the one the reading begins in: file systems keep times in steps
    // of up to two seconds, and a change right after the reading could share its stamp with one
    // made in the same step before. Empty where directories are not read straight from the
    // system (Windows).
    std::shared_ptr<Listing> record(const QString &root, const QStringList &excluded,
                                    const Name_Filter &wanted, const std::atomic<bool> &stop,
                                    qint64 settled_before_ns = -1);
    // How many directories the last visit took as an earlier listing read them.
    int directories_taken() const { return taken; }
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
    struct Walk
    {
        const QStringList &excluded;
        const std::function<bool(const QString &path, const QString &name)> &visitor;
        const Name_Filter &wanted;
        const Listing *earlier = nullptr;
        Listing *recording = nullptr;
        const std::atomic<bool> *stop = nullptr;
    };
    bool visit_into(const QString &dir, Links links, const Walk &walk);

    int taken = 0;
};
