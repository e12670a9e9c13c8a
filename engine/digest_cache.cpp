#include "engine/digest_cache.h"

#include "support/digest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

const QByteArray format = "suite-updater digest cache 1";
constexpr qint64 ns_per_s = 1000000000;

} // namespace

Digest_Cache::Digest_Cache(const QString &root_dir, const QString &cache_path)
    : root(root_dir), file(cache_path)
{
}

QString Digest_Cache::relative(const QString &path) const
{
    return path.startsWith(root + "/") ? path.mid(root.size() + 1) : path;
}

QByteArray Digest_Cache::identity() const
{
    return directory_identity(root);
}

qint64 Digest_Cache::now_ns()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

int Digest_Cache::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

void Digest_Cache::load()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = in.readAll();
    // The last line seals the others: their count and digest. Without it the cache is not read.
    const int seal_at = bytes.lastIndexOf("\nend ");
    if (seal_at < 0)
        return;
    const QList<QByteArray> seal = bytes.mid(seal_at + 1).trimmed().split(' ');
    const QByteArray body = bytes.left(seal_at + 1);
    if (seal.size() != 3 || seal[2] != QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex())
        return;
    const QList<QByteArray> lines = body.split('\n');
    if (lines.size() < 3 || lines[0] != format || lines[1] != "root " + identity())
        return;
    QHash<QString, Entry> read;
    for (int k = 2; k < lines.size(); ++k) {
        if (lines[k].isEmpty())
            continue;
        const QList<QByteArray> f = lines[k].split('\t');
        if (f.size() != 9)
            return;
        Entry entry;
        bool ok[7];
        entry.stamp.size = f[1].toLongLong(&ok[0]);
        entry.stamp.modified_ns = f[2].toLongLong(&ok[1]);
        entry.stamp.changed_ns = f[3].toLongLong(&ok[2]);
        entry.stamp.inode = f[4].toULongLong(&ok[3]);
        entry.stamp.device = f[5].toULongLong(&ok[4]);
        entry.recorded_ns = f[6].toLongLong(&ok[5]);
        entry.md5 = QString::fromLatin1(f[7]);
        entry.sha256 = f[8] == "-" ? QString() : QString::fromLatin1(f[8]);
        ok[6] = entry.md5.size() == 32;
        for (const bool good : ok)
            if (!good)
                return;
        read.insert(QString::fromUtf8(f[0]), entry);
    }
    if (read.size() != seal[1].toInt())
        return;
    entries = read;
}

bool Digest_Cache::save()
{
    QByteArray body = format + "\nroot " + identity() + "\n";
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const Entry &e = it.value();
            body += it.key().toUtf8() + '\t' + QByteArray::number(e.stamp.size) + '\t' +
                    QByteArray::number(e.stamp.modified_ns) + '\t' + QByteArray::number(e.stamp.changed_ns) +
                    '\t' + QByteArray::number(e.stamp.inode) + '\t' + QByteArray::number(e.stamp.device) +
                    '\t' + QByteArray::number(e.recorded_ns) + '\t' + e.md5.toLatin1() + '\t' +
                    (e.sha256.isEmpty() ? QByteArray("-") : e.sha256.toLatin1()) + '\n';
        }
        body += "end " + QByteArray::number(entries.size()) + " " +
                QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex() + "\n";
    }
    QDir().mkpath(QFileInfo(file).path());
    QSaveFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(body) == body.size() && out.commit();
}

QString Digest_Cache::md5_of(const QString &path, const File_Stamp &stamp) const
{
    if (!stamp.valid())
        return QString();
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.constFind(relative(path));
    if (it == entries.cend() || it->stamp != stamp)
        return QString();
    // The "racy" case: recorded in the second the file was last written, a later write within
    // that second could have left the stamp as it was.
    if (it->recorded_ns / ns_per_s <= stamp.modified_ns / ns_per_s)
        return QString();
    return it->md5;
}

void Digest_Cache::record(const QString &path, const File_Stamp &stamp, qint64 stamped_ns, const QString &md5,
                          const QString &sha256)
{
    if (!stamp.valid() || md5.size() != 32)
        return;
    Entry entry;
    entry.stamp = stamp;
    entry.recorded_ns = stamped_ns;
    entry.md5 = md5.toLower();
    entry.sha256 = sha256.toLower();
    std::lock_guard<std::mutex> lock(mutex);
    entries.insert(relative(path), entry);
}

void Digest_Cache::mode_changed(const QString &path, const File_Stamp &before, const File_Stamp &after)
{
    if (!after.valid() || before.size != after.size || before.modified_ns != after.modified_ns ||
        before.inode != after.inode || before.device != after.device)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(relative(path));
    if (it != entries.end() && it->stamp == before)
        it->stamp = after;
}
