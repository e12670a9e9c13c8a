#pragma once

#include "support/file_stamp.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

// Digests of files remembered with the stamps the files had when they were read: a file whose
// stamp is still the one recorded holds what it held then, and is not read again. Kept in the
// output's own folder, which is the vendor's: this only spares reading, it guards against no one.
// The device is not kept: a copied or moved output is read again through its inode.
class Stamped_Digests
{
public:
    // Loads the record at `record` unless `load` is false (a record made anew).
    explicit Stamped_Digests(const QString &record, bool load = true);
    // Shares the text the entries point into: a copy would leave them pointing into this one.
    Stamped_Digests(const Stamped_Digests &) = delete;
    Stamped_Digests &operator=(const Stamped_Digests &) = delete;

    static File_Stamp stamp_without_device(const QString &path)
    {
        File_Stamp stamp = stamp_of(path);
        stamp.device = 0;
        return stamp;
    }
    // The stamp `key` was recorded with, when it was recorded with `digests`; or none. Safe from
    // any thread while nothing is remembered.
    const File_Stamp *recorded_stamp(const QString &key, const QString &digests) const
    {
        const Entry *entry = entry_of(key);
        return entry && QLatin1String(entry->digests.data(), int(entry->digests.size())) == digests
                   ? &entry->stamp
                   : nullptr;
    }
    // What was recorded for `key` with `stamp`, or nothing.
    QString recall(const QString &key, const File_Stamp &stamp) const
    {
        const Entry *entry = entry_of(key);
        return stamp.valid() && entry && entry->stamp == stamp
                   ? QString::fromLatin1(entry->digests.data(), int(entry->digests.size()))
                   : QString();
    }
    void remember(const QString &key, const File_Stamp &stamp, const QString &digests)
    {
        const File_Stamp *const was = recorded_stamp(key, digests);
        if (!stamp.valid() || (was && *was == stamp))
            return;
        const std::string &kept_key = added.emplace_back(key.toUtf8().toStdString());
        const std::string &kept_digests = added.emplace_back(digests.toLatin1().toStdString());
        entries[kept_key] = {stamp, kept_digests};
        changed = true;
    }
    int entry_count() const { return int(entries.size()); }
    // Writes the record, unless it holds what it was loaded with.
    bool write_record() const;

private:
    struct Entry
    {
        File_Stamp stamp;
        std::string_view digests; // Latin-1
    };
    const Entry *entry_of(const QString &key) const
    {
        const QByteArray utf8 = key.toUtf8();
        const auto it = entries.find(std::string_view(utf8.constData(), size_t(utf8.size())));
        return it != entries.end() ? &it->second : nullptr;
    }

    QString record;
    QByteArray text;               // the record as read, which entries point into
    std::deque<std::string> added; // names and digests remembered since, which entries point into
    std::unordered_map<std::string_view, Entry> entries; // by UTF-8 name
    bool changed = false;                                // since it was loaded
};
