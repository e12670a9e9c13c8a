#include "tools/release_publisher.h"

#include "engine/manifest.h"
#include "engine/signature.h"
#include "support/digest.h"
#include "support/disk_sync.h"
#include "support/file_stamp.h"
#include "support/qt_compat.h"
#include "tools/parallel.h"
#include "tools/zstd_packer.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#else
#include <windows.h>

#include <sddl.h>
#endif

namespace {

struct Release_File
{
    QString source; // where the content is read from
    QString path;   // "/dir/name" relative to the installation root
    QString name;
    QString md5;
    QString sha256;
    qint64 size = 0;
    qint64 compressed_size = -1; // of <md5>.zst beside it, when it is worth fetching
    struct Patch
    {
        QString from; // the MD5 of the earlier file it applies to
        qint64 size = 0;
    };
    QVector<Patch> patches;
};

// What the lighter forms of a release came to.
struct Lighter_Forms
{
    int compressed = 0;
    qint64 compressed_bytes = 0; // their sizes
    qint64 plain_bytes = 0;      // of the files they stand for
    int patches = 0;
    qint64 patch_bytes = 0;
    int left_out_patches = 0; // too large to be patched or saving too little
};

// One line on the terminal telling the phase, the bytes done of the total and the time left;
// nothing at all when not drawing (output to a file or a pipe).
class Progress
{
public:
    Progress(QTextStream &err, bool draw) : err(err), draw(draw) {}

    void start(const QString &phase_name, qint64 total_bytes)
    {
        phase = phase_name;
        total = total_bytes;
        done = 0;
        clock.start();
        shown.invalidate();
    }

    // Another `bytes` of the phase are done.
    void add(qint64 bytes)
    {
        done += bytes;
        if (!draw || (shown.isValid() && shown.elapsed() < 100 && done < total))
            return;
        shown.start();
        QString line = phase + " " + QLocale().formattedDataSize(done, 1, QLocale::DataSizeSIFormat) +
                       " of " + QLocale().formattedDataSize(total, 1, QLocale::DataSizeSIFormat);
        const qint64 ms = clock.elapsed();
        if (done > 0 && done < total && ms > 500)
            line += QString(", %1 s left").arg(qint64(double(total - done) * ms / done / 1000.0 + 0.5));
        err << "\r" << line.leftJustified(width) << Qt::flush;
        width = qMax(width, line.size());
    }

    // Ends the progress line, so the result starts on a line of its own.
    void finish()
    {
        if (draw && shown.isValid())
            err << "\n" << Qt::flush;
        shown.invalidate();
    }

private:
    QTextStream &err;
    bool draw;
    QString phase;
    qint64 total = 0;
    qint64 done = 0;
    int width = 0;
    QElapsedTimer clock;
    QElapsedTimer shown;
};

// Makes `folder` and its parents. The workers on every core make folders that share parents, and
// on Windows two that make the same one at once can each see the other's and give up; one at a
// time, each finds what the other made.
bool make_folder(const QString &folder, QString *error)
{
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    if (QDir().mkpath(folder))
        return true;
    *error = "the folder " + QDir::toNativeSeparators(folder) + " cannot be made";
    return false;
}

bool write_atomically(const QString &path, const QByteArray &bytes, QString *error)
{
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    *error = path + ": " + file.errorString();
    return false;
}

// Copies `source` to `target` through a temporary name, without waiting for the disk: the whole
// store is flushed once at its end.
bool copy_file(const QString &source, const QString &target, QString *error)
{
    const QString part = target + ".part";
    if (!make_folder(QFileInfo(target).path(), error))
        return false;
    QFile in(source);
    QFile to(part);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = source + ": " + in.errorString();
        return false;
    }
    if (!to.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = part + ": " + to.errorString();
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = source + ": " + in.errorString();
            return false;
        }
        if (got == 0)
            break;
        if (to.write(buffer.constData(), got) != got) {
            *error = part + ": " + to.errorString();
            to.remove();
            return false;
        }
    }
    to.close();
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        *error = target + ": " + to.errorString();
        return false;
    }
    return true;
}

// The updater's own working folder a release path lies in ("TEMP/", "log/", "Update/Download/"), or
// an empty string.
QString working_folder_of(const QString &path)
{
    static const QStringList folders = Release_Publisher::working_folders();
    for (const QString &folder : folders)
        if (path.startsWith('/') && QStringView(path).mid(1).startsWith(folder))
            return folder;
    return QString();
}

// The serial of the manifest published at `path` before, or -1.
qint64 published_serial(const QString &path)
{
    if (!QFileInfo::exists(path))
        return -1;
    bool ok = false;
    const qint64 serial = Manifest::current_section(path).value("Current", "Serial").toLongLong(&ok);
    return ok ? serial : -1;
}

// Creates `path` readable by its owner only, from the first byte on; never overwrites.
bool write_private_file(const QString &path, const QByteArray &bytes)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
#else
    // Created with an access list that names its owner alone and inherits nothing from the
    // folder, so no other local user can read the key at any moment.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray user_info(int(size), '\0');
    const bool have_user = GetTokenInformation(token, TokenUser, user_info.data(), size, &size);
    CloseHandle(token);
    LPWSTR sid_text = nullptr;
    if (!have_user ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user_info.data())->User.Sid, &sid_text))
        return false;
    const QString sddl = "D:P(A;;FA;;;" + QString::fromWCharArray(sid_text) + ")";
    LocalFree(sid_text);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.utf16()),
                                                              SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr))
        return false;
    const HANDLE file =
        CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()), GENERIC_WRITE, 0,
                    &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(attributes.lpSecurityDescriptor);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool all = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
                     written == DWORD(bytes.size());
    return CloseHandle(file) && all;
#endif
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Whether the file at `path` holds exactly `bytes`, read through one buffer a block at a time.
bool holds_exactly(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != bytes.size())
        return false;
    std::vector<char> block(1 << 20);
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 got = file.read(block.data(), qint64(block.size()));
        if (got <= 0 || got > bytes.size() - done ||
            std::memcmp(block.data(), bytes.constData() + done, size_t(got)) != 0)
            return false;
        done += got;
    }
    return file.read(block.data(), 1) == 0;
}

// The keys installations that have the release published at `manifest_path` trust for the
// next one: the key its signature verifies with (among `o`'s own), and those its
// Config/update.ini names.
QStringList published_keys(const Publish_Options &o, const QString &manifest_path)
{
    QStringList keys;
    const Manifest published(manifest_path);
    for (int n = 0; n < published.count(); ++n) {
        const Manifest::Entry entry = published.entry(n);
        if (entry.path != "/Config/update.ini")
            continue;
        QSettings ini(o.output_dir + "/update/files/" + entry.md5.toLower() + "/" + entry.file,
                      QSettings::IniFormat);
        use_utf8(ini);
        keys += ini.value("Current/PublicKey").toString().split(' ', Qt::SkipEmptyParts);
    }
    QFile key(o.sign_key_path);
    if (key.open(QIODevice::ReadOnly)) {
        const QString own = signature::public_key_of(key.read(64 * 1024));
        if (signature::verify({own}, read_file(manifest_path), read_file(manifest_path + ".sig")))
            keys << own;
    }
    return keys;
}

// Appends each of `parts` to `to`, with no text made in between.
template <typename... Parts> void add(QByteArray &to, const Parts &...parts)
{
    (to.append(parts), ...);
}

QString compressed_name(const Release_File &f)
{
    return f.md5 + ".zst";
}

QString patch_name(const QString &from_md5)
{
    return from_md5 + ".patch";
}

// Digests of files remembered with the stamps the files had when they were read: a file whose
// stamp is still the one recorded holds what it held then, and is not read again. Kept in the
// output's own folder, which is the vendor's: this only spares reading, it guards against no one.
// The device is not kept: a copied or moved output is read again through its inode.
class Stamped_Digests
{
public:
    explicit Stamped_Digests(const QString &record, bool load = true) : record(record)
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
            const char *field[7];
            int fields = 0;
            field[fields++] = line;
            for (const char *at = line; at < line_end && fields < 7; ++at)
                if (*at == '\t')
                    field[fields++] = at + 1;
            if (fields == 6) {
                field[6] = line_end + 1;
                const auto part = [&field](int k) {
                    return std::string_view(field[k], size_t(field[k + 1] - field[k] - 1));
                };
                const auto number = [&field](int k, auto *value) {
                    const char *const end = field[k + 1] - 1;
                    const std::from_chars_result read = std::from_chars(field[k], end, *value);
                    return read.ec == std::errc() && read.ptr == end;
                };
                Entry entry;
                entry.digests = part(5);
                if (!entry.digests.empty() && entry.digests.back() == '\r') // a CR LF line end
                    entry.digests.remove_suffix(1);
                if (number(1, &entry.stamp.size) && number(2, &entry.stamp.modified_ns) &&
                    number(3, &entry.stamp.changed_ns) && number(4, &entry.stamp.inode))
                    entries[part(0)] = entry;
            }
            line = line_end + 1;
        }
    }
    // Shares the text the entries point into: a copy would leave them pointing into this one.
    Stamped_Digests(const Stamped_Digests &) = delete;
    Stamped_Digests &operator=(const Stamped_Digests &) = delete;

    static File_Stamp stamp(const QString &path)
    {
        File_Stamp stamp = stamp_of(path);
        stamp.device = 0;
        return stamp;
    }
    // The stamp `key` was recorded with, when it was recorded with `digests`; or none. Safe from
    // any thread while nothing is remembered.
    const File_Stamp *recorded(const QString &key, const QString &digests) const
    {
        const Entry *entry = find(key);
        return entry && QLatin1String(entry->digests.data(), int(entry->digests.size())) == digests
                   ? &entry->stamp
                   : nullptr;
    }
    // What was recorded for `key` with `stamp`, or nothing.
    QString recall(const QString &key, const File_Stamp &stamp) const
    {
        const Entry *entry = find(key);
        return stamp.valid() && entry && entry->stamp == stamp
                   ? QString::fromLatin1(entry->digests.data(), int(entry->digests.size()))
                   : QString();
    }
    void remember(const QString &key, const File_Stamp &stamp, const QString &digests)
    {
        const File_Stamp *const was = recorded(key, digests);
        if (!stamp.valid() || (was && *was == stamp))
            return;
        const std::string &kept_key = added.emplace_back(key.toUtf8().toStdString());
        const std::string &kept_digests = added.emplace_back(digests.toLatin1().toStdString());
        entries[kept_key] = {stamp, kept_digests};
        changed = true;
    }
    int size() const { return int(entries.size()); }
    // Writes the record, unless it holds what it was loaded with.
    bool save() const
    {
        if (!changed && QFileInfo::exists(record))
            return true;
        std::vector<std::string_view> keys;
        keys.reserve(entries.size());
        for (const auto &entry : entries)
            keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        QByteArray lines;
        for (const std::string_view key : keys) {
            const Entry &entry = entries.at(key);
            lines.append(key.data(), int(key.size()));
            lines += '\t' + QByteArray::number(entry.stamp.size) + '\t' +
                     QByteArray::number(entry.stamp.modified_ns) + '\t' +
                     QByteArray::number(entry.stamp.changed_ns) + '\t' +
                     QByteArray::number(entry.stamp.inode) + '\t';
            lines.append(entry.digests.data(), int(entry.digests.size()));
            lines += '\n';
        }
        QString error;
        return write_atomically(record, lines, &error);
    }

private:
    struct Entry
    {
        File_Stamp stamp;
        std::string_view digests; // Latin-1
    };
    const Entry *find(const QString &key) const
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

// What earlier publications wrote into the output and checked there, by the MD5 of the content
// each file stands for.
class Verified_Store
{
public:
    explicit Verified_Store(const QString &output_dir)
        : root(output_dir + "/"), checked(output_dir + "/.update-publish/verified")
    {
    }

    // Safe from any thread while nothing is added. `size`, when given, gets the file's size.
    bool holds(const QString &path, const QString &md5, qint64 *size = nullptr) const
    {
        const File_Stamp *const recorded =
            path.startsWith(root) ? checked.recorded(path.mid(root.size()), md5) : nullptr;
        if (!recorded)
            return false;
        const File_Stamp stamp = Stamped_Digests::stamp(path);
        if (!stamp.valid() || stamp != *recorded)
            return false;
        if (size)
            *size = stamp.size;
        return true;
    }
    void add(const QString &path, const QString &md5)
    {
        if (path.startsWith(root))
            checked.remember(path.mid(root.size()), Stamped_Digests::stamp(path), md5);
    }
    bool save() const { return checked.save(); }

private:
    QString root;
    Stamped_Digests checked;
};

// Writes the compressed form of each file and its patches from the earlier releases into the
// file's content folder, keeping only those that save enough: a compressed file at least 10 % of
// the file, a patch at least 20 % of what would travel without it. Forms an earlier publication
// left there are used again once they decompress to the file. An empty string, or what failed.
QString write_lighter_forms(const Publish_Options &o, QVector<Release_File> &files, Progress &progress,
                            Verified_Store &verified, Lighter_Forms *made)
{
    if (o.compression_level <= 0)
        return QString();
    // A release file whose name is that of a form in the same folder keeps its folder to itself.
    QSet<QString> taken;
    for (const Release_File &f : qAsConst(files))
        taken.insert(f.md5 + "/" + f.name);
    qint64 bytes = 0;
    for (const Release_File &f : qAsConst(files))
        bytes += f.size;
    QVector<int> first_of(files.size());
    QHash<QString, int> first_with_md5;
    for (int i = 0; i < files.size(); ++i) {
        first_of[i] = first_with_md5.value(files[i].md5, i);
        first_with_md5.insert(files[i].md5, first_of[i]);
    }
    progress.start("compressing", bytes);
    // On every core; each file's form is written only when it saves enough.
    QVector<QString> errors(files.size());
    QVector<char> held(files.size(), 0); // on record as it is: nothing to add
    const int failed = run_on_all_cores(
        files.size(),
        [&](int i) {
            Release_File &f = files[i];
            const QString folder = o.output_dir + "/update/files/" + f.md5 + "/";
            const QString target = folder + compressed_name(f);
            // Identical files share their forms: the first of them makes them.
            if (f.size <= 0 || first_of[i] != i || taken.contains(f.md5 + "/" + compressed_name(f)))
                return true;
            const qint64 worth = f.size * 9 / 10;
            qint64 size = -1;
            if (verified.holds(target, f.md5, &size))
                held[i] = 1;
            else if (QFileInfo(target).isFile() && zstd_packer::decompressed_md5(target) == f.md5)
                size = QFileInfo(target).size();
            else if (make_folder(folder, &errors[i]))
                size = zstd_packer::compress_file(f.source, target, o.level_for(f.size), &errors[i], worth);
            if (size < 0) {
                errors[i] = "cannot compress " + f.source + ": " + errors[i];
                return false;
            }
            if (size * 10 <= f.size * 9)
                f.compressed_size = size;
            else
                QFile::remove(target); // a form an earlier publication kept with other settings
            return true;
        },
        [&](int i) { progress.add(files[i].size); });
    progress.finish();
    if (failed >= 0)
        return errors[failed];
    for (int i = 0; i < files.size(); ++i) {
        Release_File &f = files[i];
        f.compressed_size = files[first_of[i]].compressed_size;
        if (f.compressed_size < 0)
            continue;
        ++made->compressed;
        made->compressed_bytes += f.compressed_size;
        made->plain_bytes += f.size;
        if (!held[first_of[i]])
            verified.add(o.output_dir + "/update/files/" + f.md5 + "/" + compressed_name(f), f.md5);
    }

    for (const QString &previous_dir : o.previous_dirs) {
        progress.start("patching from " + previous_dir, bytes);
        struct Made_Patch
        {
            QString from;
            qint64 size = -1; // -1: none kept
            bool left_out = false;
            bool held = false; // on record as it is: nothing to add
        };
        QVector<Made_Patch> patches(files.size());
        const int patch_failed = run_on_all_cores(
            files.size(),
            [&](int i) {
                const Release_File &f = files[i];
                Made_Patch &made_patch = patches[i];
                const QFileInfo old(previous_dir + f.path);
                if (first_of[i] != i || !old.isFile() || old.isSymLink())
                    return true;
                if (old.size() > Manifest::patch_file_limit || f.size > Manifest::patch_file_limit) {
                    made_patch.left_out = true;
                    return true;
                }
                QString old_md5, old_sha256;
                if (!file_md5_and_sha256(old.filePath(), &old_md5, &old_sha256)) {
                    errors[i] = "cannot read " + old.filePath();
                    return false;
                }
                const bool known =
                    std::any_of(f.patches.cbegin(), f.patches.cend(),
                                [&](const Release_File::Patch &p) { return p.from == old_md5; });
                if (old_md5 == f.md5 || known || taken.contains(f.md5 + "/" + patch_name(old_md5)))
                    return true;
                const QString target = o.output_dir + "/update/files/" + f.md5 + "/" + patch_name(old_md5);
                const qint64 otherwise = f.compressed_size >= 0 ? f.compressed_size : f.size;
                qint64 size = -1;
                bool checked = false;
                if (verified.holds(target, f.md5, &size)) {
                    checked = true;
                    made_patch.held = true;
                } else if (QFileInfo(target).isFile() &&
                           zstd_packer::decompressed_md5(target, old.filePath()) == f.md5) {
                    size = QFileInfo(target).size();
                    checked = true;
                } else if (make_folder(QFileInfo(target).path(), &errors[i])) {
                    size = zstd_packer::make_patch(old.filePath(), f.source, target, o.compression_level,
                                                   Manifest::patch_file_limit, &errors[i]);
                }
                if (size < 0) {
                    errors[i] =
                        "cannot make a patch of " + f.source + " from " + old.filePath() + ": " + errors[i];
                    return false;
                }
                if (size * 5 > otherwise * 4) {
                    QFile::remove(target);
                    made_patch.left_out = true;
                    return true;
                }
                // Checked the way the updater will apply it, before anyone can fetch it.
                if (!checked && zstd_packer::decompressed_md5(target, old.filePath()) != f.md5) {
                    errors[i] = "the patch " + target + " does not rebuild " + f.source;
                    return false;
                }
                made_patch.from = old_md5;
                made_patch.size = size;
                return true;
            },
            [&](int i) { progress.add(files[i].size); });
        progress.finish();
        if (patch_failed >= 0)
            return errors[patch_failed];
        for (int i = 0; i < files.size(); ++i) {
            const Made_Patch &made_patch = patches[first_of[i]];
            made->left_out_patches += made_patch.left_out ? 1 : 0;
            if (made_patch.size < 0)
                continue;
            files[i].patches.append({made_patch.from, made_patch.size});
            ++made->patches;
            made->patch_bytes += made_patch.size;
            if (!made_patch.held)
                verified.add(o.output_dir + "/update/files/" + files[i].md5 + "/" +
                                 patch_name(made_patch.from),
                             files[i].md5);
        }
    }
    return QString();
}

} // namespace

QString Release_Publisher::manifest_name(const QString &product, const QString &platform)
{
    return "inf_" + product + "_" + platform + ".ini";
}

QString Release_Publisher::file_url(const QString &base_url, const QString &md5, const QString &file_name)
{
    return base_url + "/update/files/" + md5 + "/" + QString::fromLatin1(QUrl::toPercentEncoding(file_name));
}

QString Release_Publisher::compressed_url(const QString &base_url, const QString &md5)
{
    return base_url + "/update/files/" + md5 + "/" + md5 + ".zst";
}

QString Release_Publisher::patch_url(const QString &base_url, const QString &md5, const QString &from_md5)
{
    return base_url + "/update/files/" + md5 + "/" + patch_name(from_md5);
}

QString Release_Publisher::ini_quote(const QString &value)
{
    // Quoted, so commas and semicolons read back as part of the value.
    QString escaped = value;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return "\"" + escaped + "\"";
}

QStringList Release_Publisher::working_folders()
{
    return {"TEMP/", "log/", "Update/Download/"};
}

void Release_Publisher::print_next_steps(const Publish_Options &o, const QString &public_key,
                                         const QString &update_ini)
{
    out << "Next steps:\n";
    out << "  1. Upload " << o.output_dir << "/update/files/ to " << o.base_url
        << "/update/files/ first, then " << o.output_dir << "/update/latest/ to " << o.base_url
        << "/update/latest/, so no manifest names a file that is not there yet.\n";
    if (!public_key.isEmpty())
        out << "  2. Installations must trust the public key " << public_key
            << " (Current/PublicKey in their Config/update.ini).\n";
    else
        out << "  2. The manifest is not signed: installations cannot tell it from a forged one (--sign-key "
               "signs it).\n";
    if (!update_ini.isEmpty())
        out << "  3. Installers ship " << update_ini
            << " as Config/update.ini, so a new installation starts at " << o.edition << ".\n";
}

QString Release_Publisher::serial_record(const QString &output_dir, const QString &manifest_file_name)
{
    // Beside the site, not in it: nothing to upload.
    return output_dir + "/.update-publish/" + manifest_file_name + ".highest-serial";
}

int Release_Publisher::refuse(const QString &message)
{
    err << "update-publish: " << message << "\n";
    err.flush();
    return 1;
}

int Release_Publisher::keygen(const QString &key_path)
{
    const QFileInfo key(key_path);
    if (!key.absoluteDir().exists())
        return refuse("the folder " + key.absolutePath() + " does not exist: make it first");
    if (key.exists() || key.isSymLink())
        return refuse(key_path + " exists already: a signing key is never overwritten");
    const signature::Key_Pair pair = signature::generate();
    if (pair.private_pem.isEmpty())
        return refuse("cannot generate an Ed25519 key");
    if (!write_private_file(key_path, pair.private_pem))
        return refuse("cannot create " + key_path + ": check that the folder can be written");
    out << pair.public_base64 << "\n";
    out.flush();
    return 0;
}

int Release_Publisher::publish(const Publish_Options &o)
{
    if (o.edition.size() != 5)
        return refuse("the edition must be exactly 5 characters: \"" + o.edition + "\"");
    if (o.platform != "win" && o.platform != "linux")
        return refuse("the platform must be win or linux");
    if (o.product.isEmpty() || o.product.contains(QRegularExpression("[/\\\\?#%\\s]")))
        return refuse("the product name must be non-empty, without spaces, slashes, ?, # or %");
    const QUrl base(o.base_url);
    if (!base.isValid() || (base.scheme() != "http" && base.scheme() != "https") || base.host().isEmpty() ||
        o.base_url.endsWith('/'))
        return refuse("the base URL must be an http or https address without a trailing slash");
    if (o.release_dir.isEmpty() || !QFileInfo(o.release_dir).isDir())
        return refuse("no release directory at \"" + o.release_dir + "\"");
    if (o.output_dir.isEmpty())
        return refuse("no output directory given");
    if (QFileInfo::exists(o.output_dir) && !QFileInfo(o.output_dir).isDir())
        return refuse("the output \"" + o.output_dir + "\" is a file, not a directory");
    for (const QString &previous : o.previous_dirs)
        if (!QFileInfo(previous).isDir())
            return refuse("no earlier release directory at \"" + previous + "\"");
    if ((o.edition.startsWith('W') && o.platform != "win") ||
        (o.edition.startsWith('L') && o.platform != "linux") ||
        (!o.edition.startsWith('W') && !o.edition.startsWith('L')))
        return refuse("an edition for " + o.platform + " begins with " + (o.platform == "win" ? "W" : "L"));

    QByteArray private_key;
    QString public_key;
    if (!o.sign_key_path.isEmpty()) {
        QFile key(o.sign_key_path);
        if (!QFileInfo::exists(o.sign_key_path))
            return refuse("the signing key " + o.sign_key_path +
                          " does not exist (update-publish keygen makes one)");
        if (!key.open(QIODevice::ReadOnly))
            return refuse("the signing key " + o.sign_key_path + " cannot be read: " + key.errorString());
        private_key = key.read(64 * 1024);
        public_key = signature::public_key_of(private_key);
        if (public_key.isEmpty())
            return refuse("no Ed25519 private key in " + o.sign_key_path);
    }
    const QString manifest_path = o.output_dir + "/update/latest/" + manifest_name(o.product, o.platform);
    // What installations that have the published release trust decides what they will take: a
    // release they would refuse is published only when the vendor says so.
    if (QFileInfo::exists(manifest_path + ".sig")) {
        if (private_key.isEmpty() && !o.unsigned_release)
            return refuse(
                "the release published in " + o.output_dir +
                " is signed: installations that trust its key would refuse an unsigned one. Sign "
                "this one too (--sign-key), or give --unsigned to publish it unsigned all the same");
        if (!private_key.isEmpty() && !o.new_key && !published_keys(o, manifest_path).contains(public_key))
            return refuse("the release published in " + o.output_dir + " is not signed by the key in " +
                          o.sign_key_path +
                          ", nor does it name that key: installations would refuse this "
                          "release. First publish a release signed with the old key that trusts the new one "
                          "(--trust " +
                          public_key + "), or give --new-key to publish all the same");
    }
    // A serial only ever grows: installations refuse a lower one as a rollback, and they may have
    // seen any serial ever published here, whatever was published since.
    const QString serial_file = serial_record(o.output_dir, manifest_name(o.product, o.platform));
    const qint64 highest_serial =
        qMax(published_serial(manifest_path),
             QFileInfo::exists(serial_file) ? read_file(serial_file).trimmed().toLongLong() : qint64(-1));
    if (o.serial >= 0 && highest_serial > 0 && o.serial <= highest_serial)
        return refuse(QString("--serial %1 is not higher than the serial %2 already published in %3")
                          .arg(o.serial)
                          .arg(highest_serial)
                          .arg(o.output_dir));
    const qint64 serial = o.serial >= 0 ? o.serial
                          : private_key.isEmpty()
                              ? -1
                              : qMax(QDateTime::currentSecsSinceEpoch(), highest_serial + 1);

    // The files, in a stable order.
    const QDir release(QFileInfo(o.release_dir).absoluteFilePath());
    const QString own_config = "/Config/" + o.product + "_config.ini";
    QVector<Release_File> files;
    QMap<QString, int> left_out; // working folder -> files in it
    bool left_out_config = false;
    // Every entry is looked at, so nothing is left out unseen: a link (to a file or a directory)
    // or a special file (a FIFO, a device) cannot be installed, and is refused.
    // What a walk's path begins with, up to the slash the release path begins with.
    const QString release_prefix = release.path().endsWith('/') ? release.path() : release.path() + '/';
    // An output folder inside the release ("-r . -o site") holds what earlier publications wrote
    // there, which is no part of the release: published, it would come back in every release after.
    const QString output_path = QDir::cleanPath(QFileInfo(o.output_dir).absoluteFilePath());
    if (output_path == QDir::cleanPath(release.path()))
        return refuse("the output folder " + o.output_dir + " is the release folder; publish into another");
    const QString output_prefix = output_path + '/';
    int left_out_output = 0;
    QDirIterator it(release.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        Release_File f;
        f.source = it.filePath();
        f.path = f.source.startsWith(release_prefix) ? f.source.mid(release_prefix.size() - 1)
                                                     : "/" + release.relativeFilePath(f.source);
        f.name = it.fileName();
        if (f.source.startsWith(output_prefix)) {
            left_out_output += it.fileInfo().isDir() ? 0 : 1;
            continue;
        }
        if (it.fileInfo().isSymLink())
            return refuse(f.path + ": symbolic links cannot be published");
        if (it.fileInfo().isDir())
            continue;
        if (!it.fileInfo().isFile())
            return refuse(f.path + ": only regular files can be published");
        if (f.path == own_config && !o.include_product_config) {
            left_out_config = true; // each user's own settings
            continue;
        }
        const QString folder = working_folder_of(f.path);
        if (!folder.isEmpty() && !o.include_all) {
            ++left_out[folder];
            continue;
        }
        files.append(f);
    }
    const auto by_path = [](const Release_File &a, const Release_File &b) { return a.path < b.path; };
    std::sort(files.begin(), files.end(), by_path);
    for (const Release_File &f : qAsConst(files)) {
        QString why = Manifest::check_file_name(f.name).error();
        if (why.isEmpty())
            why = Manifest::check_path(f.path, f.name).error();
        if (why.isEmpty() && (f.name.contains('\n') || f.name.contains('\r')))
            why = "the file name holds a line break";
        if (!why.isEmpty())
            return refuse(f.path + ": " + why);
    }
    if (o.platform == "win") {
        // One file on Windows, where names ignore case: the updater would refuse the release.
        QHash<QString, QString> folded;
        for (const Release_File &f : qAsConst(files)) {
            const QString earlier = folded.value(f.path.toCaseFolded());
            if (!earlier.isEmpty())
                return refuse(f.path + ": differs only in case from " + earlier +
                              ", and Windows keeps one file for both");
            folded.insert(f.path.toCaseFolded(), f.path);
        }
    }

    const QString main_path = "/" + QDir::cleanPath(o.main_program).remove(QRegularExpression("^/+"));
    auto index_of = [&files](const QString &path) {
        for (int n = 0; n < files.size(); ++n)
            if (files[n].path == path)
                return n;
        return -1;
    };
    if (index_of(main_path) < 0)
        return refuse("the main program " + o.main_program + " is not in the release");

    // Config/update.ini must name the new edition, or every installation would update again on
    // every start.
    QTemporaryDir scratch;
    const QString update_ini_path = "/Config/update.ini";
    auto update_ini = std::find_if(files.begin(), files.end(),
                                   [&](const Release_File &f) { return f.path == update_ini_path; });
    if (!o.write_update_ini) {
        if (update_ini == files.end())
            return refuse("the release has no Config/update.ini; add one whose Current/Edition is " +
                          o.edition + " or pass --write-update-ini");
        QSettings ini(update_ini->source, QSettings::IniFormat);
        use_utf8(ini);
        if (ini.value("Current/Edition").toString() != o.edition)
            return refuse("Config/update.ini of the release names edition \"" +
                          ini.value("Current/Edition").toString() + "\", not " + o.edition +
                          "; fix it or pass --write-update-ini");
    }
    // A written update.ini, or a signed release's (which must carry the serial and the keys).
    if (o.write_update_ini || !private_key.isEmpty()) {
        const QString generated = scratch.path() + "/update.ini";
        if (update_ini != files.end())
            QFile::copy(update_ini->source, generated);
        {
            QSettings ini(generated, QSettings::IniFormat);
            use_utf8(ini);
            ini.setValue("Current/Name", o.product);
            ini.setValue("Current/Edition", o.edition);
            if (!o.team_web.isEmpty() || ini.value("Current/TeamWeb").toString().isEmpty())
                ini.setValue("Current/TeamWeb", o.team_web.isEmpty() ? o.base_url : o.team_web);
            if (serial >= 0)
                ini.setValue("Current/Serial", QString::number(serial));
            QStringList keys = ini.value("Current/PublicKey").toString().split(' ', Qt::SkipEmptyParts);
            for (const QString &key : QStringList(public_key) + o.trusted_keys)
                if (!key.isEmpty() && !keys.contains(key))
                    keys.append(key);
            if (!keys.isEmpty())
                ini.setValue("Current/PublicKey", keys.join(' '));
        }
        if (update_ini == files.end()) {
            Release_File f;
            f.path = update_ini_path;
            f.name = "update.ini";
            files.append(f);
            std::sort(files.begin(), files.end(), by_path);
            update_ini = std::find_if(files.begin(), files.end(),
                                      [&](const Release_File &f) { return f.path == update_ini_path; });
        }
        update_ini->source = generated;
    }

    // Everything is read and checked before anything is written. A source file is read again
    // unless its stamp is the one it had when it was last read. The stamp is taken before the
    // read: a change during it leaves another stamp behind.
    const qint64 started_ns = QDateTime::currentMSecsSinceEpoch() * 1000000;
    // Stamped on every core: a large release is tens of thousands of path lookups.
    QVector<File_Stamp> read_as(files.size());
    run_on_all_cores(files.size(), [&](int i) {
        Release_File &f = files[i];
        read_as[i] = Stamped_Digests::stamp(f.source);
        f.size = read_as[i].valid() ? read_as[i].size : QFileInfo(f.source).size();
        return true;
    });
    qint64 bytes = 0;
    for (const Release_File &f : qAsConst(files))
        bytes += f.size;
    Progress progress(err, o.show_progress);
    progress.start("digesting", bytes);
    const QString sources_record = o.output_dir + "/.update-publish/sources";
    const Stamped_Digests remembered(sources_record);
    const int unread = run_on_all_cores(
        files.size(),
        [&](int i) {
            Release_File &f = files[i];
            const QStringList known = remembered.recall(f.source, read_as[i]).split(' ');
            if (known.size() == 2 && Manifest::is_hex_digest(known[0], 32) &&
                Manifest::is_hex_digest(known[1], 64)) {
                f.md5 = known[0];
                f.sha256 = known[1];
                return true;
            }
            return file_md5_and_sha256(f.source, &f.md5, &f.sha256);
        },
        [&](int i) { progress.add(files[i].size); });
    progress.finish();
    if (unread >= 0)
        return refuse("cannot read " + files[unread].source + ": " +
                      QFile(files[unread].source).errorString());
    Verified_Store verified(o.output_dir);
    Lighter_Forms lighter;
    const QString form_error = write_lighter_forms(o, files, progress, verified, &lighter);
    if (!form_error.isEmpty())
        return refuse(form_error);
    // Release notes: stored by their content like the files, named in the manifest with their
    // digest (older updaters ignore both keys; the signature covers them).
    QString notes_url, notes_md5;
    if (!o.notes_path.isEmpty()) {
        QFile notes(o.notes_path);
        if (!notes.open(QIODevice::ReadOnly))
            return refuse("the release notes " + o.notes_path + " cannot be read: " + notes.errorString());
        notes.close();
        notes_md5 = file_digest_hex(o.notes_path);
        notes_url = file_url(o.base_url, notes_md5, "notes.txt");
        const QString stored = o.output_dir + "/update/files/" + notes_md5 + "/notes.txt";
        QString copy_error;
        if ((!QFileInfo::exists(stored) || file_digest_hex(stored) != notes_md5) &&
            !copy_file(o.notes_path, stored, &copy_error))
            return refuse("cannot store " + stored + ": " + copy_error);
    }
    // The manifest.
    const int main_number = index_of(main_path);
    // Name and platform bind the (signed) manifest to its product: it cannot be served to another.
    QString current = "[Current]\nName=" + ini_quote(o.product) + "\nPlatform=" + o.platform +
                      "\nEdition=" + ini_quote(o.edition) + "\nCount=" + QString::number(files.size()) +
                      "\nMain_Number=" + QString::number(main_number) + "\n";
    current += "Total_Size=" + QString::number(bytes) + "\n";
    if (serial >= 0)
        current += "Serial=" + QString::number(serial) + "\n";
    if (o.expires_days > 0)
        current +=
            "Expires=" + QDateTime::currentDateTimeUtc().addDays(o.expires_days).toString(Qt::ISODate) + "\n";
    if (o.rollout >= 0)
        current += "Rollout=" + QString::number(o.rollout) + "\n";
    if (!notes_url.isEmpty())
        current += "Notes=" + ini_quote(notes_url) + "\nNotes_Md5=" + notes_md5 + "\n";
    // Written into one buffer, a section at a time and a piece at a time: a large release's
    // manifest is megabytes of short lines.
    QByteArray manifest_bytes = current.toUtf8();
    manifest_bytes.reserve(manifest_bytes.size() + files.size() * (400 + 2 * o.base_url.size()));
    const auto number = [](qint64 value) { return QByteArray::number(value); };
    const auto quoted = [&manifest_bytes](const QString &value) {
        manifest_bytes += ini_quote(value).toUtf8();
    };
    const auto section = [&](const char *header, const char *key,
                             const std::function<void(const Release_File &)> &value) {
        add(manifest_bytes, '\n', header, '\n');
        for (int n = 0; n < files.size(); ++n) {
            add(manifest_bytes, key, number(n), '=');
            value(files[n]);
            manifest_bytes += '\n';
        }
    };
    section("[File]", "File_", [&](const Release_File &f) { quoted(f.name); });
    section("[Md5]", "Md5_", [&](const Release_File &f) { manifest_bytes += f.md5.toLatin1(); });
    section("[Sha256]", "Sha256_", [&](const Release_File &f) { manifest_bytes += f.sha256.toLatin1(); });
    section("[Size]", "Size_", [&](const Release_File &f) { manifest_bytes += number(f.size); });
    section("[Url]", "Url_", [&](const Release_File &f) { quoted(file_url(o.base_url, f.md5, f.name)); });
    section("[Path]", "Path_", [&](const Release_File &f) { quoted(f.path); });
    // The lighter forms, in sections older updaters do not read.
    if (lighter.compressed > 0) {
        manifest_bytes += "\n[Zstd]\n";
        for (int n = 0; n < files.size(); ++n) {
            const Release_File &f = files[n];
            if (f.compressed_size < 0)
                continue;
            const QByteArray k = number(n);
            add(manifest_bytes, "Url_", k, '=');
            quoted(compressed_url(o.base_url, f.md5));
            add(manifest_bytes, "\nSize_", k, '=', number(f.compressed_size), '\n');
        }
    }
    if (lighter.patches > 0) {
        manifest_bytes += "\n[Patch]\n";
        for (int n = 0; n < files.size(); ++n) {
            const Release_File &f = files[n];
            for (int p = 0; p < f.patches.size(); ++p) {
                const QByteArray key = number(n) + (p == 0 ? QByteArray() : '_' + number(p));
                add(manifest_bytes, "From_", key, '=', f.patches[p].from.toLatin1(), "\nUrl_", key, '=');
                quoted(patch_url(o.base_url, f.md5, f.patches[p].from));
                add(manifest_bytes, "\nSize_", key, '=', number(f.patches[p].size), '\n');
            }
        }
    }

    // Read it back exactly as the updater will, before anyone can fetch it. A manifest that is,
    // byte for byte, the one published already was read back when that one was written, and
    // anyone can fetch it now: publishing it again changes nothing that is served.
    QString error;
    const auto read_back = [&]() -> QString {
        const QString draft = scratch.path() + "/manifest.ini";
        if (!write_atomically(draft, manifest_bytes, &error))
            return error;
        const Manifest check(draft);
        const Result sound = check.check();
        if (!sound)
            return "the written manifest fails its own check: " + sound.error();
        if (check.value("Current", "Edition") != o.edition || check.main_number() != main_number)
            return "the written manifest does not read back as written";
        for (int n = 0; n < files.size(); ++n) {
            const Manifest::Entry e = check.entry(n);
            if (e.file != files[n].name || e.md5 != files[n].md5 || e.path != files[n].path ||
                e.url != file_url(o.base_url, files[n].md5, files[n].name) || e.sha256 != files[n].sha256 ||
                e.size != files[n].size ||
                Manifest::url_file_name(QUrl(e.url, QUrl::TolerantMode)) != files[n].name)
                return "entry " + QString::number(n) + " (" + files[n].path +
                       ") does not read back as written";
            const Manifest::Alternative compressed = check.compressed(n);
            const QVector<Manifest::Alternative> patches = check.patches(n);
            bool forms_ok = compressed.size == files[n].compressed_size &&
                            patches.size() == files[n].patches.size() &&
                            (compressed.size < 0 || compressed.usable());
            for (int p = 0; forms_ok && p < patches.size(); ++p)
                forms_ok = patches[p].usable() && patches[p].from_md5 == files[n].patches[p].from &&
                           patches[p].size == files[n].patches[p].size;
            if (!forms_ok)
                return "the compressed file or the patches of entry " + QString::number(n) + " (" +
                       files[n].path + ") do not read back as written";
        }
        return QString();
    };
    if (!holds_exactly(manifest_path, manifest_bytes)) {
        const QString wrong = read_back();
        if (!wrong.isEmpty())
            return refuse(wrong);
    }

    // Content-addressed files first: a manifest never names a file not yet served.
    // Identical files are one stored file: the first of them stores it.
    QSet<QString> store_seen;
    QVector<int> to_store;
    for (int i = 0; i < files.size(); ++i)
        if (!store_seen.contains(files[i].md5 + "/" + files[i].name)) {
            store_seen.insert(files[i].md5 + "/" + files[i].name);
            to_store.append(i);
        }
    QVector<char> stored_now(files.size(), 0);
    QVector<char> stored_held(files.size(), 0); // on record as it is: nothing to add
    QVector<QString> store_errors(files.size());
    progress.start("storing", bytes);
    const int unstored = run_on_all_cores(
        to_store.size(),
        [&](int k) {
            const Release_File &f = files[to_store[k]];
            const QString stored = o.output_dir + "/update/files/" + f.md5 + "/" + f.name;
            if (verified.holds(stored, f.md5)) {
                stored_held[to_store[k]] = 1;
                return true;
            }
            if (QFileInfo::exists(stored) && file_digest_hex(stored) == f.md5)
                return true;
            stored_now[to_store[k]] = 1;
            return copy_file(f.source, stored, &store_errors[to_store[k]]);
        },
        [&](int k) { progress.add(files[to_store[k]].size); });
    progress.finish();
    if (unstored >= 0) {
        const Release_File &f = files[to_store[unstored]];
        return refuse("cannot store " + o.output_dir + "/update/files/" + f.md5 + "/" + f.name + ": " +
                      store_errors[to_store[unstored]]);
    }
    int fresh = 0;
    QStringList stored_paths;
    for (const int i : qAsConst(to_store)) {
        const QString stored = o.output_dir + "/update/files/" + files[i].md5 + "/" + files[i].name;
        if (!stored_held[i])
            verified.add(stored, files[i].md5);
        if (stored_now[i]) {
            stored_paths.append(stored);
            ++fresh;
        }
    }
    // One flush for the whole store, before the manifest that names it.
    // The forms written above are in it too: always, then.
    if (!sync_file_system(o.output_dir)) {
        for (const QString &path : qAsConst(stored_paths))
            sync_file(path);
        for (const Release_File &f : qAsConst(files)) {
            const QString folder = o.output_dir + "/update/files/" + f.md5 + "/";
            if (f.compressed_size >= 0)
                sync_file(folder + compressed_name(f));
            for (const Release_File::Patch &patch : f.patches)
                sync_file(folder + patch_name(patch.from));
        }
    }

    if (serial > highest_serial) {
        QDir().mkpath(QFileInfo(serial_file).path());
        if (!write_atomically(serial_file, QByteArray::number(serial) + "\n", &error))
            return refuse(error);
    }
    QString removed_signature;
    if (!private_key.isEmpty()) {
        QString sig;
        const Result signed_it = signature::sign(private_key, manifest_bytes, &sig);
        if (!signed_it)
            return refuse(signed_it.error());
        if (!write_atomically(manifest_path + ".sig", sig.toLatin1() + "\n", &error))
            return refuse(error);
    } else if (QFileInfo::exists(manifest_path + ".sig")) {
        // An earlier release's signature beside an unsigned manifest would make every
        // installation that trusts a key refuse the release.
        if (!QFile::remove(manifest_path + ".sig"))
            return refuse("cannot remove the earlier release's signature " + manifest_path + ".sig");
        removed_signature = manifest_path + ".sig";
    }
    const QDateTime earlier_time = QFileInfo(manifest_path).lastModified();
    if (!write_atomically(manifest_path, manifest_bytes, &error))
        return refuse(error);
    // Web servers derive a manifest's validators (ETag, Last-Modified) from its time to the second:
    // a new manifest must not carry the old one's, or installations would keep their old copy.
    QFile written(manifest_path);
    if (earlier_time.isValid() &&
        earlier_time.toSecsSinceEpoch() >= QFileInfo(manifest_path).lastModified().toSecsSinceEpoch() &&
        written.open(QIODevice::ReadWrite))
        written.setFileTime(earlier_time.addSecs(1), QFileDevice::FileModificationTime);

    // What is in the output now need not be read again by the next publication, nor the
    // sources that have not changed. A source written in the last two seconds before this
    // publication is not remembered: a write in the same tick of a coarse clock could leave its
    // stamp as it was. The record is made again only when it would change.
    verified.save();
    const qint64 settled_ns = started_ns - qint64(2000) * 1000000;
    const auto settled = [&](int i) {
        return read_as[i].valid() && read_as[i].modified_ns < settled_ns &&
               read_as[i].changed_ns < settled_ns;
    };
    int kept = 0;
    bool same = true;
    for (int i = 0; same && i < files.size(); ++i)
        if (settled(i)) {
            ++kept;
            same = remembered.recall(files[i].source, read_as[i]) == files[i].md5 + ' ' + files[i].sha256;
        }
    if (!same || kept != remembered.size()) {
        Stamped_Digests sources(sources_record, false);
        for (int i = 0; i < files.size(); ++i)
            if (settled(i))
                sources.remember(files[i].source, read_as[i], files[i].md5 + ' ' + files[i].sha256);
        sources.save();
    }
    out << "Published " << o.product << " " << o.edition << " for " << o.platform << ": " << files.size()
        << " files, " << bytes << " bytes, " << fresh << " new, " << files.size() - fresh << " reused.\n";
    out << "Manifest: " << manifest_path << (private_key.isEmpty() ? " (not signed)" : " (signed)") << "\n";
    if (!removed_signature.isEmpty())
        out << "Removed the earlier release's signature " << removed_signature
            << ": this release is not signed, and installations that trust a key would refuse it "
               "beside it.\n";
    if (lighter.compressed > 0)
        out << "Compressed " << lighter.compressed << " files: " << lighter.plain_bytes << " bytes travel as "
            << lighter.compressed_bytes << ".\n";
    if (!o.previous_dirs.isEmpty())
        out << "Patches: " << lighter.patches << " (" << lighter.patch_bytes << " bytes) from "
            << o.previous_dirs.join(", ") << "; " << lighter.left_out_patches
            << " changed files get none (larger than " << Manifest::patch_file_limit
            << " bytes, or saving less than 20 %).\n";
    if (left_out_config)
        out << "Left out Config/" << o.product
            << "_config.ini: each user's own settings; --include-product-config publishes it.\n";
    for (auto it = left_out.cbegin(); it != left_out.cend(); ++it)
        out << "Left out " << it.key() << " (" << it.value()
            << " files): the updater's own working folder; --include-all publishes it.\n";
    if (left_out_output > 0)
        out << "Left out " << release.relativeFilePath(output_path) << "/ (" << left_out_output
            << " files): the output folder, which holds what was published before.\n";
    const auto shipped = std::find_if(files.cbegin(), files.cend(),
                                      [&](const Release_File &f) { return f.path == update_ini_path; });
    print_next_steps(
        o, public_key,
        shipped == files.cend() ? QString() : o.output_dir + "/update/files/" + shipped->md5 + "/update.ini");
    out.flush();
    return 0;
}
