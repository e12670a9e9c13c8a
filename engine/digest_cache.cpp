#include "engine/digest_cache.h"

#include "support/digest.h"
#include "support/no_follow.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace {

const QByteArray format = "suite-updater digest cache 1";
constexpr qint64 ns_per_s = 1000000000;
constexpr int block_bytes = 1 << 20;
constexpr int read_bytes = 256 * 1024;
constexpr int max_line_bytes = 64 * 1024; // far more than a record with the longest path takes

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `text` as hex digits, exactly two per byte of `out`.
bool from_hex(const char *text, int size, unsigned char *out, int out_size)
{
    if (size != 2 * out_size)
        return false;
    int bad = 0;
    for (int n = 0; n < out_size; ++n) {
        const int high = nibble(text[2 * n]), low = nibble(text[2 * n + 1]);
        bad |= high | low;
        out[n] = static_cast<unsigned char>((high << 4) | low);
    }
    return bad >= 0;
}

template <typename Number> bool whole_number(const char *begin, const char *end, Number *value)
{
    const auto parsed = std::from_chars(begin, end, *value);
    return begin != end && parsed.ec == std::errc() && parsed.ptr == end;
}

// A record line's nine tab-separated fields; false when it has another number of them.
bool split_fields(const char *line, const char *end, std::array<const char *, 10> *starts)
{
    int count = 0;
    const char *at = line;
    for (;;) {
        if (count == 9)
            return false;
        (*starts)[size_t(count++)] = at;
        const char *tab = static_cast<const char *>(std::memchr(at, '\t', size_t(end - at)));
        if (!tab)
            break;
        at = tab + 1;
    }
    (*starts)[size_t(count)] = end + 1; // as if a tab followed the last field
    return count == 9;
}

std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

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
    return entries.record_count();
}

void Digest_Cache::Table::clear()
{
    keys.clear();
    records.clear();
    places.clear();
}

void Digest_Cache::Table::make_room(int count, size_t key_bytes)
{
    records.reserve(size_t(count));
    keys.reserve(key_bytes);
    size_t size = 16;
    while (size < 2 * size_t(count))
        size *= 2;
    if (size > places.size()) {
        places.assign(size, -1);
        for (size_t n = 0; n < records.size(); ++n)
            places[slot_of(key_at(int(n)))] = int(n);
    }
}

size_t Digest_Cache::Table::slot_of(std::string_view key) const
{
    const size_t mask = places.size() - 1;
    size_t slot = std::hash<std::string_view>()(key) & mask;
    while (places[slot] >= 0 && key_at(places[slot]) != key)
        slot = (slot + 1) & mask;
    return slot;
}

const Digest_Cache::Entry *Digest_Cache::Table::find(std::string_view key) const
{
    if (places.empty())
        return nullptr;
    const int n = places[slot_of(key)];
    return n < 0 ? nullptr : &records[size_t(n)].entry;
}

Digest_Cache::Entry *Digest_Cache::Table::find(std::string_view key)
{
    return const_cast<Entry *>(static_cast<const Table *>(this)->find(key));
}

void Digest_Cache::Table::assign(std::string_view key, const Entry &entry)
{
    if (Entry *held = find(key)) {
        *held = entry;
        return;
    }
    if (2 * (records.size() + 1) > places.size())
        make_room(qMax(16, 2 * record_count()), keys.size() + key.size());
    places[slot_of(key)] = int(records.size());
    records.push_back({keys.size(), key.size(), entry});
    keys.append(key);
}

std::string_view Digest_Cache::Table::key_at(int n) const
{
    const Record &record = records[size_t(n)];
    return std::string_view(keys.data() + record.key_start, record.key_length);
}

bool Digest_Cache::read_record(const char *line, const char *end, Table *into) const
{
    std::array<const char *, 10> f;
    if (!split_fields(line, end, &f))
        return false;
    const auto field_end = [&f](int n) { return f[size_t(n + 1)] - 1; };
    Entry entry;
    const bool numbers = whole_number(f[1], field_end(1), &entry.stamp.size) &&
                         whole_number(f[2], field_end(2), &entry.stamp.modified_ns) &&
                         whole_number(f[3], field_end(3), &entry.stamp.changed_ns) &&
                         whole_number(f[4], field_end(4), &entry.stamp.inode) &&
                         whole_number(f[5], field_end(5), &entry.stamp.device) &&
                         whole_number(f[6], field_end(6), &entry.recorded_ns);
    if (!numbers || !from_hex(f[7], int(field_end(7) - f[7]), entry.md5.data(), int(entry.md5.size())))
        return false;
    const int sha256_size = int(end - f[8]);
    if (!(sha256_size == 1 && *f[8] == '-')) {
        entry.sha256.resize(32);
        if (!from_hex(f[8], sha256_size, reinterpret_cast<unsigned char *>(entry.sha256.data()), 32))
            return false;
    }
    into->assign(std::string_view(line, size_t(field_end(0) - line)), entry);
    return true;
}

void Digest_Cache::load()
{
    std::lock_guard<std::shared_mutex> lock(mutex);
    entries.clear();
    changed = false;
    changed_keys.clear();
    whole_due = false;
    file_seal.reset();
    QFile in(file);
    if (!open_no_follow(in, QIODevice::ReadOnly))
        return;
    // Read a block at a time and taken apart in place: 50,000 records are a few MB. An "end"
    // line seals every line before it (their records and their MD5): the records are used as of
    // the last sound seal, and none without one.
    auto seal = std::make_unique<Digest_Stream>(Digest_Kind::Md5);
    // Records go straight into the table until the first seal, and after it wait for the next.
    Table since; // read after the last seal, once there was one
    bool sealed_once = false;
    qint64 bytes = 0; // taken in by the seal
    qint64 records = 0;
    bool at_seal = false;
    bool sound = true; // every line so far was whole and as it should be
    int line_number = 0;
    // Sized from the file at once, for the common case (records of about a hundred bytes, two
    // fifths of it the path), so that the arrays do not grow through copies of themselves.
    const qint64 file_size = qMin<qint64>(in.size(), qint64(64) << 20);
    entries.make_room(int(file_size / 96), size_t(file_size / 2));
    QByteArray buffer(read_bytes + max_line_bytes, Qt::Uninitialized);
    int held = 0; // the start of a line the block before ended in
    for (bool at_end = false; sound && !at_end;) {
        const qint64 got = in.read(buffer.data() + held, buffer.size() - held);
        at_end = got <= 0;
        const char *const begin = buffer.constData();
        const char *const filled = begin + held + qMax<qint64>(got, 0);
        const char *line = begin;
        const char *unsealed = begin; // bytes not yet given to the seal
        while (sound) {
            const char *eol = static_cast<const char *>(std::memchr(line, '\n', size_t(filled - line)));
            if (!eol)
                break;
            at_seal = false;
            // A seal has no tab; a record has eight, whatever its file is called.
            if (eol - line > 4 && std::memcmp(line, "end ", 4) == 0 &&
                !std::memchr(line, '\t', size_t(eol - line))) {
                seal->add(unsealed, line - unsealed);
                bytes += line - unsealed;
                unsealed = line;
                const QByteArray expected =
                    "end " + QByteArray::number(records) + " " + seal->hex_so_far().toLatin1();
                sound = expected.size() == eol - line &&
                        std::memcmp(line, expected.constData(), size_t(expected.size())) == 0;
                if (!sound)
                    break;
                for (int n = 0; n < since.record_count(); ++n)
                    entries.assign(since.key_at(n), since.entry_at(n));
                since.clear();
                sealed_once = true;
                at_seal = true;
            } else if (line_number == 0) {
                sound = QByteArray::fromRawData(line, int(eol - line)) == format;
            } else if (line_number == 1) {
                sound = QByteArray::fromRawData(line, int(eol - line)) == "root " + identity();
            } else {
                sound = read_record(line, eol, sealed_once ? &since : &entries);
                records += sound;
            }
            if (!sound)
                break;
            ++line_number;
            line = eol + 1;
        }
        if (!sound)
            break;
        seal->add(unsealed, line - unsealed);
        bytes += line - unsealed;
        held = int(filled - line);
        // A line longer than any record, or one the file ends in without its line end, ends it.
        if (held >= max_line_bytes || (at_end && held > 0))
            sound = false;
        std::memmove(buffer.data(), line, size_t(held));
    }
    if (!sealed_once)
        entries.clear(); // none is used without a seal
    // Only a file that ends on a sound seal takes more records: any other is written whole next.
    if (sound && at_seal) {
        file_seal = std::move(seal);
        file_bytes = bytes;
        file_records = records;
    }
}

bool Digest_Cache::save()
{
    std::lock_guard<std::shared_mutex> lock(mutex);
    if (!changed && path_kind(file) == Path_Kind::File)
        return true; // nothing new to keep
    // A few records changed (the files one update replaced): only those are appended. Many, or a
    // file that was not read or written sound: it is written whole, which also drops what the
    // appended records replaced.
    const bool few = !whole_due && changed_keys.size() * 8 <= entries.record_count() &&
                     file_records + changed_keys.size() <= 2 * qint64(entries.record_count());
    if (!(file_seal && few && append_changes()) && !write_whole())
        return false;
    changed = false;
    changed_keys.clear();
    whole_due = false;
    return true;
}

void Digest_Cache::append_record(QByteArray &block, const QByteArray &key, const Entry &e) const
{
    const auto number = [&block](auto value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        block.append(digits, int(end - digits));
        block.append('\t');
    };
    const auto hex = [&block](const char *bytes, int size) {
        block.append(QByteArray::fromRawData(bytes, size).toHex());
    };
    block.append(key);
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
}

bool Digest_Cache::append_changes()
{
    // The file must still be the one this cache last read or wrote, to its last byte.
    if (path_kind(file) != Path_Kind::File || QFileInfo(file).size() != file_bytes)
        return false;
    QFile out(file);
    if (!open_no_follow(out, QIODevice::WriteOnly | QIODevice::Append))
        return false;
    QByteArray block;
    qint64 added = 0;
    for (const QByteArray &key : qAsConst(changed_keys)) {
        if (const Entry *entry = entries.find(view(key))) {
            append_record(block, key, *entry);
            ++added;
        }
    }
    file_seal->add(block.constData(), block.size());
    const qint64 records = file_records + added;
    const QByteArray end =
        "end " + QByteArray::number(records) + " " + file_seal->hex_so_far().toLatin1() + "\n";
    file_seal->add(end.constData(), end.size());
    const bool whole = out.write(block) == block.size() && out.write(end) == end.size() && out.flush();
    out.close();
    if (!whole) {
        file_seal.reset(); // a record cut short ends the file: it is written whole
        return false;
    }
    file_bytes += block.size() + end.size();
    file_records = records;
    return true;
}

bool Digest_Cache::write_whole()
{
    // Written whole beside its place and renamed into it; a link standing for the cache is
    // replaced, never written through.
    file_seal.reset();
    if (!make_own_dir(QFileInfo(file).path()))
        return false;
    const QString written = file + ".new";
    QFile out(written);
    if (!open_no_follow(out, QIODevice::WriteOnly))
        return false;
    auto seal = std::make_unique<Digest_Stream>(Digest_Kind::Md5);
    qint64 bytes = 0;
    bool whole = true;
    auto write = [&](const QByteArray &chunk) {
        seal->add(chunk.constData(), chunk.size());
        bytes += chunk.size();
        whole = out.write(chunk) == chunk.size() && whole;
    };
    write(format + "\n");
    write("root " + identity() + "\n");
    // The records go out a block at a time, each written in place: 50,000 of them are a few MB.
    QByteArray block;
    block.reserve(block_bytes + 1024);
    for (int n = 0; n < entries.record_count(); ++n) {
        const std::string_view key = entries.key_at(n);
        append_record(block, QByteArray::fromRawData(key.data(), int(key.size())), entries.entry_at(n));
        if (block.size() >= block_bytes) {
            write(block);
            block.resize(0);
        }
    }
    write(block);
    const QByteArray end =
        "end " + QByteArray::number(entries.record_count()) + " " + seal->hex_so_far().toLatin1() + "\n";
    write(end);
    whole = out.flush() && whole;
    out.close();
    if (!whole || !rename_own_file(written, file)) {
        remove_no_follow(written);
        return false;
    }
    file_seal = std::move(seal);
    file_bytes = bytes;
    file_records = entries.record_count();
    return true;
}

QString Digest_Cache::md5_of(const QString &path, const File_Stamp &stamp) const
{
    std::array<unsigned char, 16> md5;
    if (!remembered(path, stamp, &md5))
        return QString();
    return digest_text(md5.data(), int(md5.size()));
}

bool Digest_Cache::remembered(const QString &path, const File_Stamp &stamp,
                              std::array<unsigned char, 16> *md5) const
{
    if (!stamp.valid())
        return false;
    const QByteArray key = relative(path); // outside the lock
    // Looked up by every lookahead worker at once: none waits for another.
    std::shared_lock<std::shared_mutex> lock(mutex);
    const Entry *entry = entries.find(view(key));
    if (!entry || entry->stamp != stamp)
        return false;
    // The "racy" case: recorded in the second the file was last written, a later write within
    // that second could have left the stamp as it was.
    if (entry->recorded_ns / ns_per_s <= stamp.modified_ns / ns_per_s)
        return false;
    *md5 = entry->md5;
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
    const QByteArray key = relative(path);
    std::lock_guard<std::shared_mutex> lock(mutex);
    entries.assign(view(key), entry);
    note_change(key);
}

void Digest_Cache::mode_changed(const QString &path, const File_Stamp &before, const File_Stamp &after)
{
    if (!after.valid() || before.size != after.size || before.modified_ns != after.modified_ns ||
        before.inode != after.inode || before.device != after.device)
        return;
    std::lock_guard<std::shared_mutex> lock(mutex);
    const QByteArray key = relative(path);
    Entry *entry = entries.find(view(key));
    if (entry && entry->stamp == before && entry->stamp != after) {
        entry->stamp = after;
        note_change(key);
    }
}

void Digest_Cache::note_change(const QByteArray &key)
{
    changed = true;
    if (whole_due)
        return;
    // Past a few thousand, the file is written whole anyway: they are not kept one by one.
    changed_keys.insert(key);
    if (changed_keys.size() > max_appended) {
        whole_due = true;
        changed_keys.clear();
    }
}
