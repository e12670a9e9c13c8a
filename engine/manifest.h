#pragma once

#include "support/result.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <string_view>
#include <vector>

class QUrl;

// A web ini (update manifest) read once: every value reads exactly as a QSettings lookup of the
// file would (INI format, UTF-8), but the file is parsed a single time for a whole pass. A file in
// the plain form the publisher writes is read by a reader of its own, many times faster than
// QSettings and without its copies; anything else goes through QSettings itself. The entries'
// values are kept per entry, in UTF-8, so a manifest of 50,000 entries takes a few MB.
class Manifest
{
public:
    struct Entry
    {
        QString file;
        QString md5;
        QString url;
        QString path;
        QString sha256;   // empty when the manifest has no Sha256 section
        qint64 size = -1; // bytes, from the optional Size section; -1 when not given
    };

    // Another way to the same file that travels lighter, from the optional sections older
    // updaters ignore: the file compressed with zstd ([Zstd]: Url_<n>, Size_<n>), or a zstd patch
    // made with the file of an earlier edition as its dictionary ([Patch]: From_<n> = that file's
    // MD5, Url_<n>, Size_<n>; patches from further editions as From_<n>_<k>, Url_<n>_<k>,
    // Size_<n>_<k>, k = 1, 2, ...). What it gives is verified like any download.
    struct Alternative
    {
        QString url;
        qint64 size = -1;
        QString from_md5; // a patch's
        // Whether it can be tried at all: an http(s) address and a size.
        bool usable() const;
    };

    // Patches are made and applied only for files up to this size: the updater maps the installed
    // file and the rebuilt one and holds the patch itself in memory, which a patch may not exceed.
    static constexpr qint64 patch_file_limit = 64 * 1024 * 1024;

    explicit Manifest(const QString &path);

    // Whether every value of the file is in the plain form (and was read without QSettings).
    bool read_plainly() const { return plain; }
    // Every key, "Section/Key", as QSettings::allKeys() lists them (in no particular order).
    QStringList keys() const;

    // Only the Current section (edition, serial, expiry, name, platform): read in a fraction of
    // the time the whole of a large manifest takes, enough for the verdict and the trust checks.
    static Manifest current_section(const QString &path);

    QString path() const { return file_path; }
    QString value(const QString &section, const QString &key) const;
    int count() const;
    int main_number() const;
    // The share of installations, in percent, that take this edition now (Current/Rollout, an
    // optional key older updaters ignore): 100 when absent, -1 when not a whole number to 100.
    int rollout() const;
    // The bytes of all entries when every entry gives its size (the Size section), -1 otherwise.
    qint64 total_size() const;
    Entry entry(int n) const;
    // Entry n's Path_<n> or Md5_<n> alone (cheaper than the whole entry).
    QString path_of(int n) const;
    QString md5_of(int n) const;
    Alternative compressed(int n) const;
    // Entry n's patches, in the order the manifest lists them.
    QVector<Alternative> patches(int n) const;

    // The first rule the manifest breaks ("<key>: <reason>"), checked before anything is
    // downloaded or changed.
    Result check() const;
    // Whether the manifest was published for this installation: the product `name` and the
    // platform `platform_word` ("win" or "linux"). Current/Name and Current/Platform must match
    // when present, and the edition must begin with the platform's letter.
    Result check_binding(const QString &name, const QString &platform_word) const;

    // Whether a relative installation path can be used for `file_name`, and why not.
    static Result check_path(const QString &relative_path, const QString &file_name);
    static Result check_file_name(const QString &file_name);
    static Result check_url(const QString &url);
    // The same over many addresses: `memo` keeps how the server's part of the last one was
    // judged, so addresses on one server are not parsed whole each time.
    struct Url_Memo
    {
        QString head;
        bool sound = false;
    };
    static Result check_url(const QString &url, Url_Memo *memo);
    // The decoded last path segment of a URL, the name a download is stored under, or an empty
    // string when it cannot name a file (empty, ".", "..", or holding a path separator once decoded).
    static QString url_file_name(const QUrl &url);
    static bool is_hex_digest(const QString &text, int length);
    static bool is_hex_digest(const QByteArray &utf8, int length);

private:
    // The keys that hold one value per entry, "<Key>_<n>" in their section: kept per entry. The
    // first six are the entry itself, each in a section of its name; the compressed form's two
    // share the Zstd section.
    enum Field
    {
        File,
        Md5,
        Url,
        Path,
        Sha256,
        Size,
        Entry_Field_Count,
        Zstd_Url = Entry_Field_Count,
        Zstd_Size,
        Field_Count
    };
    // Where an entry's values lie in `values`, UTF-8.
    struct Stored_Entry
    {
        quint32 start[Field_Count] = {};
        quint32 length[Field_Count] = {};
        quint8 present = 0; // a bit per field
        static_assert(Field_Count <= 8, "a bit per field");
    };

    QByteArray field(size_t n, int f) const
    {
        const Stored_Entry &entry = entries[n];
        return QByteArray::fromRawData(values.constData() + entry.start[f], int(entry.length[f]));
    }
    // False when entry n has the field already.
    bool set_field(size_t n, int f, std::string_view utf8);

    Manifest() = default;
    void read(const QString &path);
    bool read_plain(const QString &path);
    void read_with_qsettings(const QString &settings_path);
    // False when the key was given before (the plain reader then leaves the file to QSettings).
    bool store(const QString &section, const QString &key, const QByteArray &utf8);
    bool has_key(const QString &section, const QString &key) const;
    // Entry n's own rules (its name, digests, size, address and path), the first one it breaks.
    Result check_entry(int n, Url_Memo *urls) const;
    // The first of the entries 0 to total - 1 that breaks one of its own rules (`why` tells
    // which), or total when none does.
    int first_broken_entry(int total, Result *why) const;
    // The field that `key` of `section` belongs to, and the entry it is for; -1 when none.
    static int field_of(const QString &section, const QString &key, int *n);

    QString file_path;
    bool plain = false;
    struct Named_Value
    {
        QString name; // "Section/Key" as the file writes it
        QString value;
    };
    // Every value that is not an entry's, by "Section/Key" as a lookup finds it (without regard to
    // case on Windows).
    QHash<QString, Named_Value> other;
    std::vector<Stored_Entry> entries;
    // The entries' values one after the other, as they were read: a block of its own for each
    // entry, grown once for each of its keys, cost a manifest of 50,000 entries more in memory
    // first touched than the rest of reading it.
    QByteArray values;
};
