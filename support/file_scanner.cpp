#include "support/file_scanner.h"

#include "support/digest.h"

#include <QDir>
#include <QHash>

#ifdef Q_OS_UNIX
#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
                         const std::function<bool(const QString &, const QString &)> &visitor,
                         const Name_Filter &wanted, const Listing *earlier)
{
    Walk walk{excluded, visitor, wanted};
    walk.earlier = earlier;
    taken = 0;
    return visit_into(root, Links::Follow, walk); // the root itself may be a link
}

#ifdef Q_OS_UNIX
namespace {

struct Listed_Name
{
    QString name;
    QString key;        // the name in lower case: what the order compares
    bool wanted = true; // by the walk's filter; a file it refuses has no key until one is needed
};

// What shows that a directory's entries are as they were: adding, removing or renaming an entry
// moves its change time (which, unlike the modification time, cannot be set back), and a
// directory put in its place is another inode.
struct Dir_Stamp
{
    dev_t device = 0;
    ino_t inode = 0;
    qint64 changed_ns = 0;
    qint64 modified_ns = 0;

    static Dir_Stamp of(const struct stat &status)
    {
        return {status.st_dev, status.st_ino,
                qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec,
                qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    }
    bool operator==(const Dir_Stamp &other) const
    {
        return device == other.device && inode == other.inode && changed_ns == other.changed_ns &&
               modified_ns == other.modified_ns;
    }
};

struct Listed_Dir
{
    Dir_Stamp stamp;
    QVector<Listed_Name> files; // those the walk's filter wanted, in order
    QVector<Listed_Name> dirs;
};

qint64 now_ns()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

struct File_Scanner::Listing
{
    qint64 settled_ns = 0; // a directory changed since is read again
    QHash<QString, Listed_Dir> dirs;

    // The entries of `dir` as read then, when it still is as it was.
    const Listed_Dir *still(const QString &dir, bool follow_link) const
    {
        const auto found = dirs.constFind(dir);
        if (found == dirs.constEnd() || found->stamp.changed_ns >= settled_ns)
            return nullptr;
        struct stat status;
        const QByteArray name = QFile::encodeName(dir);
        if ((follow_link ? ::stat(name.constData(), &status) : ::lstat(name.constData(), &status)) != 0 ||
            !S_ISDIR(status.st_mode) || !(Dir_Stamp::of(status) == found->stamp))
            return nullptr;
        return &*found;
    }
};

namespace {

// The regular files and the directories directly in `dir`, without links, hidden entries or
// anything else, each list in the order QDir gives by default (by name, ignoring case). The
// entry types come from the directory itself, so no entry is looked up on its own; the sort is
// the one QDir runs, over the same entries in the same order, so even names equal but for case
// come out as QDir puts them. Files `wanted` refuses are left out: sorted without them, the others
// come out in the same order unless two of them differ only in case, and only then is the whole
// list sorted. Returns false when `dir` cannot be read as a directory.
bool list_directory(const QString &dir, bool follow_link, const File_Scanner::Name_Filter &wanted,
                    QVector<Listed_Name> &files, QVector<Listed_Name> &dirs, Dir_Stamp *stamp = nullptr)
{
    const int fd = ::open(QFile::encodeName(dir).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    // Stamped before it is read, through the very directory read: a change while it is read
    // shows in a later stamp.
    struct stat status;
    if (stamp && ::fstat(fd, &status) != 0) {
        ::close(fd);
        return false;
    }
    if (stamp)
        *stamp = Dir_Stamp::of(status);
    DIR *stream = ::fdopendir(fd);
    if (!stream) {
        ::close(fd);
        return false;
    }
    while (const dirent *entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.') // ".", ".." and hidden names
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(::dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR)
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        const bool is_wanted = type == DT_DIR || !wanted || wanted(name);
        (type == DT_REG ? files : dirs).append({name, is_wanted ? name.toLower() : QString(), is_wanted});
    }
    ::closedir(stream);
    const auto before = [](const Listed_Name &a, const Listed_Name &b) { return a.key.compare(b.key) < 0; };
    std::sort(dirs.begin(), dirs.end(), before);
    if (!wanted) {
        std::sort(files.begin(), files.end(), before);
        return true;
    }
    // The sort is not stable: names equal but for case keep QDir's order only when sorted among
    // the very entries QDir sorts.
    QVector<Listed_Name> chosen;
    for (const Listed_Name &file : qAsConst(files))
        if (file.wanted)
            chosen.append(file);
    std::sort(chosen.begin(), chosen.end(), before);
    const auto same_key = [](const Listed_Name &a, const Listed_Name &b) { return a.key == b.key; };
    if (std::adjacent_find(chosen.cbegin(), chosen.cend(), same_key) != chosen.cend()) {
        for (Listed_Name &file : files)
            if (!file.wanted)
                file.key = file.name.toLower();
        std::sort(files.begin(), files.end(), before);
        chosen.clear();
        for (const Listed_Name &file : qAsConst(files))
            if (file.wanted)
                chosen.append(file);
    }
    files.swap(chosen);
    return true;
}

} // namespace

bool File_Scanner::visit_into(const QString &dir, Links links, const Walk &walk)
{
    // The walk after every pass lists the whole installation: read straight from the directories,
    // it costs a fraction of what a QFileInfo per entry does. A subdirectory is opened without
    // following a link, so a link put in its place is not entered either.
    if (walk.excluded.contains(dir) || (walk.stop && walk.stop->load()))
        return true;
    const bool follow_link = links == Links::Follow;
    const Listed_Dir *read_before = walk.earlier ? walk.earlier->still(dir, follow_link) : nullptr;
    Listed_Dir read_now;
    if (!read_before) {
        if (!list_directory(dir, follow_link, walk.wanted, read_now.files, read_now.dirs,
                            walk.recording ? &read_now.stamp : nullptr))
            return true;
        if (walk.recording)
            walk.recording->dirs.insert(dir, read_now);
    }
    taken += read_before != nullptr;
    const Listed_Dir &listed = read_before ? *read_before : read_now;
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    for (const Listed_Name &file : listed.files)
        if (!walk.visitor(prefix + file.name, file.name))
            return false;
    for (const Listed_Name &sub : listed.dirs)
        if (!visit_into(prefix + sub.name, Links::Skip, walk))
            return false;
    return true;
}

std::shared_ptr<File_Scanner::Listing> File_Scanner::record(const QString &root, const QStringList &excluded,
                                                            const Name_Filter &wanted,
                                                            const std::atomic<bool> &stop,
                                                            qint64 settled_before_ns)
{
    auto listing = std::make_shared<Listing>();
    constexpr qint64 ns_per_s = 1000000000;
    listing->settled_ns = settled_before_ns >= 0 ? settled_before_ns : (now_ns() / ns_per_s - 1) * ns_per_s;
    const std::function<bool(const QString &, const QString &)> nothing =
        [](const QString &, const QString &) { return true; };
    Walk walk{excluded, nothing, wanted};
    walk.recording = listing.get();
    walk.stop = &stop;
    visit_into(root, Links::Follow, walk);
    return listing;
}
#else
struct File_Scanner::Listing
{
};

bool File_Scanner::visit_into(const QString &dir, Links links, const Walk &walk)
{
    Q_UNUSED(links) // a linked subdirectory is told by its QFileInfo here
    if (walk.excluded.contains(dir) || !QDir(dir).exists())
        return true;
    for (const QFileInfo &info : list_files(dir)) {
        const QString name = info.fileName();
        if ((!walk.wanted || walk.wanted(name)) && !walk.visitor(info.filePath(), name))
            return false;
    }
    for (const QFileInfo &info : list_dirs(dir))
        if (!info.isSymLink() && !visit_into(info.filePath(), Links::Skip, walk))
            return false;
    return true;
}

std::shared_ptr<File_Scanner::Listing> File_Scanner::record(const QString &, const QStringList &,
                                                            const Name_Filter &, const std::atomic<bool> &,
                                                            qint64)
{
    return std::make_shared<Listing>();
}
#endif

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
