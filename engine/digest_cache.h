#pragma once

#include "support/digest.h"
#include "support/file_stamp.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// The digests of an installation's files, remembered from one pass to the next with each file's
// stamp (size, modification and change times, identity). A file whose stamp is still the one
// recorded cannot have changed without someone forging those on purpose, so its digest is taken
// from here instead of from its content. The cache is one file, written whole and atomically, and
// between two such writes the records that changed are appended to it, each time sealed again. A
// missing, corrupt or foreign one (from another installation) is ignored and rebuilt; one whose
// last appended records were cut short is used as it was before them.
class Digest_Cache
{
public:
    // The cache of the installation at `root`, kept in the file `cache_path`.
    Digest_Cache(const QString &root, const QString &cache_path);
    // Where the installation at `root` keeps its cache.
    static QString path_in(const QString &root) { return root + "/TEMP/digest.cache"; }

    void load();
    bool save();

    // The MD5 remembered for the file at `path` (under the root) if `stamp` is still the one
    // recorded, and the record was made in a later second than the file's last modification
    // (a record made in the same second may predate a change within it); otherwise empty.
    QString md5_of(const QString &path, const File_Stamp &stamp) const;
    // The same as raw bytes, into `md5`; false when there is none.
    bool remembered(const QString &path, const File_Stamp &stamp, std::array<unsigned char, 16> *md5) const;
    // Remembers the digests of `path`, whose stamp was `stamp` when it was taken at `stamped_ns`
    // (now_ns(), before the content was read). Safe from any thread.
    void record(const QString &path, const File_Stamp &stamp, qint64 stamped_ns, const QString &md5,
                const QString &sha256);
    static qint64 now_ns();

    // After the updater itself changed only the mode of `path` (the permission step): its record,
    // if it had one, follows the new change time.
    void mode_changed(const QString &path, const File_Stamp &before, const File_Stamp &after);

    int records() const; // files it holds a digest for

private:
    // Digests as raw bytes, keyed by the path below the root in UTF-8: a record takes about a
    // hundred bytes, so 50,000 of them take a few MB.
    struct Entry
    {
        File_Stamp stamp;
        qint64 recorded_ns = 0;
        std::array<unsigned char, 16> md5{};
        QByteArray sha256; // 32 bytes, or empty when not known
    };

    // Records in one array and their keys in one block of bytes, found through a table of record
    // numbers: 50,000 records take a few allocations, not a hundred thousand, and are let go at once.
    class Table
    {
    public:
        void clear();
        // Room for `count` records whose keys take `key_bytes` in all, taken at once.
        void make_room(int count, size_t key_bytes);
        int record_count() const { return int(records.size()); }
        const Entry *find(std::string_view key) const;
        Entry *find(std::string_view key);
        void assign(std::string_view key, const Entry &entry); // added, or replacing the one held
        std::string_view key_at(int n) const;
        const Entry &entry_at(int n) const { return records[size_t(n)].entry; }

    private:
        struct Record
        {
            size_t key_start;
            size_t key_length;
            Entry entry;
        };
        size_t slot_of(std::string_view key) const; // where `key` is, or the free slot it would take

        std::string keys;
        std::vector<Record> records;
        std::vector<int> places; // record numbers, -1 where none; a power of two, at most half full
    };

    QByteArray relative(const QString &path) const;
    QByteArray identity() const;
    void append_record(QByteArray &block, const QByteArray &key, const Entry &entry) const;
    // The record on `line` (to `end`, its line end) into `into`; false when it is not one.
    bool read_record(const char *line, const char *end, Table *into) const;
    bool append_changes();
    bool write_whole();
    void note_change(const QByteArray &key); // under the lock

    QString root;
    QString file;
    Table entries;
    bool changed = false; // since the last load or save
    QSet<QByteArray> changed_keys;
    bool whole_due = false; // too many changed to append them
    static constexpr int max_appended = 4096;
    // The file as it was last read or written whole and sound: its size, its record lines and
    // the seal of all its bytes, so records can be appended and sealed without reading it again.
    std::unique_ptr<Digest_Stream> file_seal;
    qint64 file_bytes = 0;
    qint64 file_records = 0;
    mutable std::shared_mutex mutex;
};
