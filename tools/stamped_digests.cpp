/*
 * Loads and saves a record with one line per file: key, size, two times, inode and digests,
 * separated by tabs. The map's keys and digests are views into the loaded text, so that text must
 * stay unmodified while entries exist. Saving sorts the entries and rewrites the whole record.
 */
#include "tools/stamped_digests.h"

#include "tools/publish_files.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

Stamped_Digests::Stamped_Digests(const QString &record, bool load) : record(record)
{
    QFile file(record);
    if (!load || !file.open(QIODevice::ReadOnly))
        return;
    // Read whole and kept: the names and digests stay in it, and a record of a large release
    // (tens of thousands of lines) costs one block instead of three for each line.
    text = file.readAll();
    entries.reserve(size_t(text.count('\n')));
    const char *const end = text.constData() + text.size();
    for (const char *line = text.constData(); line < end;) {
        const char *line_end = static_cast<const char *>(std::memchr(line, '\n', size_t(end - line)));
        if (!line_end)
            line_end = end;
        // Six field starts and one end. A line with more than five tabs fills the seventh slot as
        // a start, so fields is 7 and the line is skipped.
        const char *field[7];
        int fields = 0;
        field[fields++] = line;
        for (const char *at = line; at < line_end && fields < 7; ++at)
            if (*at == '\t')
                field[fields++] = at + 1;
        if (fields == 6) {
            // Stands in for a field after the last one: each field ends one byte before the next
            // begins, so part(5) ends at line_end.
            field[6] = line_end + 1;
            const auto part = [&field](int k) {
                return std::string_view(field[k], size_t(field[k + 1] - field[k] - 1));
            };
            // The number must fill its field: "12x" stops early and is refused.
            const auto number = [&field](int k, auto *value) {
                const char *const end = field[k + 1] - 1;
                const std::from_chars_result read = std::from_chars(field[k], end, *value);
                return read.ec == std::errc() && read.ptr == end;
            };
            Entry entry;
            entry.digests = part(5);
            if (!entry.digests.empty() && entry.digests.back() == '\r') // a CR LF line end
                entry.digests.remove_suffix(1);
            // A malformed line is dropped, so recall finds nothing for that file.
            if (number(1, &entry.stamp.size) && number(2, &entry.stamp.modified_ns) &&
                number(3, &entry.stamp.changed_ns) && number(4, &entry.stamp.inode))
                entries[part(0)] = entry;
        }
        line = line_end + 1;
    }
}

bool Stamped_Digests::write_record() const
{
    if (!changed && QFileInfo::exists(record))
        return true;
    std::vector<std::string_view> keys;
    keys.reserve(entries.size());
    for (const auto &entry : entries)
        keys.push_back(entry.first);
    // Hash order can vary; sorting gives equal entries equal bytes.
    std::sort(keys.begin(), keys.end());
    QByteArray lines;
    for (const std::string_view key : keys) {
        const Entry &entry = entries.at(key);
        lines.append(key.data(), int(key.size()));
        lines += '\t' + QByteArray::number(entry.stamp.size) + '\t' +
                 QByteArray::number(entry.stamp.modified_ns) + '\t' +
                 QByteArray::number(entry.stamp.changed_ns) + '\t' + QByteArray::number(entry.stamp.inode) +
                 '\t';
        lines.append(entry.digests.data(), int(entry.digests.size()));
        lines += '\n';
    }
    QString error;
    return publish_files::write_atomically(record, lines, &error);
}
