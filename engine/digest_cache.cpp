#include "engine/digest_cache.h"

#include "support/digest.h"
#include "support/no_follow.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <charconv>

namespace {

const QByteArray format = "suite-updater digest cache 1";
constexpr qint64 ns_per_s = 1000000000;
constexpr int block_bytes = 1 << 20;

} // namespace

Digest_Cache::Digest_Cache(const QString &root_dir, const QString &cache_path)
    : root(root_dir), file(cache_path)
{
}

QByteArray Digest_Cache::relative(const QString &path) const
{
    const bool under_root =
        path.size() > root.size() && path.at(root.size()) == QLatin1Char('/') && path.startsWith(root);
    return under_root ? QStringView(path).mid(root.size() + 1).toUtf8() : path.toUtf8();
}

QByteArray Digest_Cache::identity() const
{
    return directory_identity(root);
}

qint64 Digest_Cache::now_ns()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

int Digest_Cache::records() const
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    return entries.size();
}

void Digest_Cache::load()
{
    std::lock_guard<std::shared_mutex> lock(mutex);
    entries.clear();
    changed = false;
    QFile in(file);
    if (!open_no_follow(in, QIODevice::ReadOnly))
        return;
    // Read a line at a time; the last line seals the others (their count and their MD5), and a
    // cache without a sound seal is not used at all.
    Digest_Stream seal(Digest_Kind::Md5);
    QHash<QByteArray, Entry> read;
    int line_number = 0;
    QByteArray line;
    for (;; ++line_number) {
        line = in.readLine(64 * 1024);
        if (line.isEmpty() || !line.endsWith('\n'))
            return;
        if (line.startsWith("end ")) {
            const QList<QByteArray> end = line.trimmed().split(' ');
            if (end.size() != 3 || end[1].toInt() != read.size() || end[2] != seal.hex().toLatin1() ||
                !in.atEnd())
                return;
            entries = read;
            return;
        }
        seal.add(line.constData(), line.size());
        line.chop(1);
        if (line_number == 0) {
            if (line != format)
                return;
            continue;
        }
        if (line_number == 1) {
            if (line != "root " + identity())
                return;
            continue;
        }
        const QList<QByteArray> f = line.split('\t');
        if (f.size() != 9)
            return;
        Entry entry;
        bool ok[6];
        entry.stamp.size = f[1].toLongLong(&ok[0]);
        entry.stamp.modified_ns = f[2].toLongLong(&ok[1]);
        entry.stamp.changed_ns = f[3].toLongLong(&ok[2]);
        entry.stamp.inode = f[4].toULongLong(&ok[3]);
        entry.stamp.device = f[5].toULongLong(&ok[4]);
        entry.recorded_ns = f[6].toLongLong(&ok[5]);
        const QByteArray md5 = QByteArray::fromHex(f[7]);
        entry.sha256 = f[8] == "-" ? QByteArray() : QByteArray::fromHex(f[8]);
        for (const bool good : ok)
            if (!good)
                return;
        if (md5.size() != 16 || f[7].size() != 32 || (f[8] != "-" && entry.sha256.size() != 32))
            return;
        std::copy(md5.begin(), md5.end(), entry.md5.begin());
        read.insert(f[0], entry);
    }
}

bool Digest_Cache::save()
{
    {
        std::lock_guard<std::shared_mutex> lock(mutex);
        if (!changed && path_kind(file) == Path_Kind::File)
            return true; // nothing new to keep
    }
    // Written whole beside its place and renamed into it; a link standing for the cache is
    // replaced, never written through.
    if (!make_own_dir(QFileInfo(file).path()))
        return false;
    const QString written = file + ".new";
    QFile out(written);
    if (!open_no_follow(out, QIODevice::WriteOnly))
        return false;
    Digest_Stream seal(Digest_Kind::Md5);
    bool whole = true;
    auto write = [&](const QByteArray &line) {
        seal.add(line.constData(), line.size());
        whole = out.write(line) == line.size() && whole;
    };
    std::lock_guard<std::shared_mutex> lock(mutex);
    write(format + "\n");
    write("root " + identity() + "\n");
    // The records go out a block at a time, each written in place: 50,000 of them are a few MB.
    QByteArray block;
    block.reserve(block_bytes + 1024);
    const auto number = [&block](auto value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        block.append(digits, int(end - digits));
        block.append('\t');
    };
    const auto hex = [&block](const char *bytes, int size) {
        block.append(QByteArray::fromRawData(bytes, size).toHex());
    };
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const Entry &e = it.value();
        block.append(it.key());
        block.append('\t');
        number(e.stamp.size);
        number(e.stamp.modified_ns);
        number(e.stamp.changed_ns);
        number(e.stamp.inode);
        number(e.stamp.device);
        number(e.recorded_ns);
        hex(reinterpret_cast<const char *>(e.md5.data()), int(e.md5.size()));
        block.append('\t');
        if (e.sha256.isEmpty())
            block.append('-');
        else
            hex(e.sha256.constData(), e.sha256.size());
        block.append('\n');
        if (block.size() >= block_bytes) {
            write(block);
            block.resize(0);
        }
    }
    write(block);
    const QByteArray end = "end " + QByteArray::number(entries.size()) + " " + seal.hex().toLatin1() + "\n";
    whole = out.write(end) == end.size() && out.flush() && whole;
    out.close();
    if (!whole || !rename_own_file(written, file)) {
        remove_no_follow(written);
        return false;
    }
    changed = false;
    return true;
}

QString Digest_Cache::md5_of(const QString &path, const File_Stamp &stamp) const
{
    std::array<unsigned char, 16> md5;
    if (!remembered(path, stamp, &md5))
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md5.data()), 16).toHex());
}

bool Digest_Cache::remembered(const QString &path, const File_Stamp &stamp,
                              std::array<unsigned char, 16> *md5) const
{
    if (!stamp.valid())
        return false;
    const QByteArray key = relative(path); // outside the lock
    // Looked up by every lookahead worker at once: none waits for another.
    std::shared_lock<std::shared_mutex> lock(mutex);
    const auto it = entries.constFind(key);
    if (it == entries.cend() || it->stamp != stamp)
        return false;
    // The "racy" case: recorded in the second the file was last written, a later write within
    // that second could have left the stamp as it was.
    if (it->recorded_ns / ns_per_s <= stamp.modified_ns / ns_per_s)
        return false;
    *md5 = it->md5;
    return true;
}

void Digest_Cache::record(const QString &path, const File_Stamp &stamp, qint64 stamped_ns, const QString &md5,
                          const QString &sha256)
{
    const QByteArray raw_md5 = QByteArray::fromHex(md5.toLatin1());
    if (!stamp.valid() || md5.size() != 32 || raw_md5.size() != 16)
        return;
    Entry entry;
    entry.stamp = stamp;
    entry.recorded_ns = stamped_ns;
    std::copy(raw_md5.begin(), raw_md5.end(), entry.md5.begin());
    if (sha256.size() == 64)
        entry.sha256 = QByteArray::fromHex(sha256.toLatin1());
    std::lock_guard<std::shared_mutex> lock(mutex);
    entries.insert(relative(path), entry);
    changed = true;
}

void Digest_Cache::mode_changed(const QString &path, const File_Stamp &before, const File_Stamp &after)
{
    if (!after.valid() || before.size != after.size || before.modified_ns != after.modified_ns ||
        before.inode != after.inode || before.device != after.device)
        return;
    std::lock_guard<std::shared_mutex> lock(mutex);
    const auto it = entries.find(relative(path));
    if (it != entries.end() && it->stamp == before && it->stamp != after) {
        it->stamp = after;
        changed = true;
    }
}
