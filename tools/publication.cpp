#include "tools/publication.h"

#include "engine/manifest.h"
#include "engine/signature.h"
#include "support/digest.h"
#include "support/disk_sync.h"
#include "support/qt_compat.h"
#include "support/raw_names.h"
#include "tools/parallel.h"
#include "tools/publish_files.h"
#include "tools/publish_options.h"
#include "tools/site_layout.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStringBuilder>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <functional>

namespace {

constexpr char update_ini_path[] = "/Config/update.ini";

// The updater's own working folder a release path lies in ("TEMP/", "log/", "Update/Download/"), or
// an empty string.
QString working_folder_of(const QString &path)
{
    static const QStringList folders = site_layout::working_folders();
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

// The keys installations that have the release published at `manifest_path` trust for the
// next one: the key its signature verifies with (among `o`'s own), and those its
// Config/update.ini names.
QStringList published_keys(const Publish_Options &o, const QString &manifest_path)
{
    QStringList keys;
    const Manifest published(manifest_path);
    for (int n = 0; n < published.count(); ++n) {
        const Manifest::Entry entry = published.entry(n);
        if (entry.path != update_ini_path)
            continue;
        QSettings keys_ini(o.output_dir + "/update/files/" + entry.md5.toLower() + "/" + entry.file,
                           QSettings::IniFormat);
        use_utf8(keys_ini);
        keys += keys_ini.value("Current/PublicKey").toString().split(' ', Qt::SkipEmptyParts);
    }
    QFile key(o.sign_key_path);
    if (key.open(QIODevice::ReadOnly)) {
        const QString own = signature::public_key_of(key.read(64 * 1024));
        if (signature::verify({own}, publish_files::read_file(manifest_path),
                              publish_files::read_file(manifest_path + ".sig")))
            keys << own;
    }
    return keys;
}

// Appends each of `parts` to `to`, with no text made in between.
template <typename... Parts> void append_pieces(QByteArray &to, const Parts &...parts)
{
    (to.append(parts), ...);
}

bool by_path(const Release_File &a, const Release_File &b)
{
    return a.path < b.path;
}

} // namespace

QString Publication::check_options()
{
    if (o.edition.size() != 5)
        return "the edition must be exactly 5 characters: \"" + o.edition + "\"";
    if (o.platform != "win" && o.platform != "linux")
        return "the platform must be win or linux";
    if (o.product.isEmpty() || o.product.contains(QRegularExpression("[/\\\\?#%\\s]")))
        return "the product name must be non-empty, without spaces, slashes, ?, # or %";
    const QUrl base(o.base_url);
    if (!base.isValid() || (base.scheme() != "http" && base.scheme() != "https") || base.host().isEmpty() ||
        o.base_url.endsWith('/'))
        return "the base URL must be an http or https address without a trailing slash";
    if (o.release_dir.isEmpty() || !QFileInfo(o.release_dir).isDir())
        return "no release directory at \"" + o.release_dir + "\"";
    if (o.output_dir.isEmpty())
        return "no output directory given";
    if (QFileInfo::exists(o.output_dir) && !QFileInfo(o.output_dir).isDir())
        return "the output \"" + o.output_dir + "\" is a file, not a directory";
    for (const QString &previous : o.previous_dirs)
        if (!QFileInfo(previous).isDir())
            return "no earlier release directory at \"" + previous + "\"";
    if ((o.edition.startsWith('W') && o.platform != "win") ||
        (o.edition.startsWith('L') && o.platform != "linux") ||
        (!o.edition.startsWith('W') && !o.edition.startsWith('L')))
        return "an edition for " + o.platform + " begins with " + (o.platform == "win" ? "W" : "L");
    return QString();
}

QString Publication::read_signing_key()
{
    if (o.sign_key_path.isEmpty())
        return QString();
    QFile key(o.sign_key_path);
    if (!QFileInfo::exists(o.sign_key_path))
        return "the signing key " + o.sign_key_path + " does not exist (update-publish keygen makes one)";
    if (!key.open(QIODevice::ReadOnly))
        return "the signing key " + o.sign_key_path + " cannot be read: " + key.errorString();
    private_key = key.read(64 * 1024);
    public_key = signature::public_key_of(private_key);
    if (public_key.isEmpty())
        return "no Ed25519 private key in " + o.sign_key_path;
    return QString();
}

QString Publication::check_published()
{
    manifest_path = o.output_dir + "/update/latest/" + site_layout::manifest_name(o.product, o.platform);
    // What installations that have the published release trust decides what they will take: a
    // release they would refuse is published only when the vendor says so.
    if (QFileInfo::exists(manifest_path + ".sig")) {
        if (private_key.isEmpty() && !o.unsigned_release)
            return "the release published in " + o.output_dir +
                   " is signed: installations that trust its key would refuse an unsigned one. Sign "
                   "this one too (--sign-key), or give --unsigned to publish it unsigned all the same";
        if (!private_key.isEmpty() && !o.new_key && !published_keys(o, manifest_path).contains(public_key))
            return "the release published in " + o.output_dir + " is not signed by the key in " +
                   o.sign_key_path +
                   ", nor does it name that key: installations would refuse this "
                   "release. First publish a release signed with the old key that trusts the new one "
                   "(--trust " +
                   public_key + "), or give --new-key to publish all the same";
    }
    // A serial only ever grows: installations refuse a lower one as a rollback, and they may have
    // seen any serial ever published here, whatever was published since.
    serial_file = site_layout::serial_record(o.output_dir, site_layout::manifest_name(o.product, o.platform));
    highest_serial =
        qMax(published_serial(manifest_path),
             QFileInfo::exists(serial_file) ? publish_files::read_file(serial_file).trimmed().toLongLong()
                                            : qint64(-1));
    if (o.serial >= 0 && highest_serial > 0 && o.serial <= highest_serial)
        return QString("--serial %1 is not higher than the serial %2 already published in %3")
            .arg(o.serial)
            .arg(highest_serial)
            .arg(o.output_dir);
    serial = o.serial >= 0           ? o.serial
             : private_key.isEmpty() ? -1
                                     : qMax(QDateTime::currentSecsSinceEpoch(), highest_serial + 1);
    return QString();
}

QString Publication::gather_files()
{
    // The files, in a stable order.
    release = QDir(QFileInfo(o.release_dir).absoluteFilePath());
    const QString own_config = "/Config/" + o.product + "_config.ini";
    // Every entry is looked at, so nothing is left out unseen: a link (to a file or a directory)
    // or a special file (a FIFO, a device) cannot be installed, and is refused.
    // What a walk's path begins with, up to the slash the release path begins with.
    const QString release_prefix = release.path().endsWith('/') ? release.path() : release.path() + '/';
    // An output folder inside the release ("-r . -o site") holds what earlier publications wrote
    // there, which is no part of the release: published, it would come back in every release after.
    output_path = QDir::cleanPath(QFileInfo(o.output_dir).absoluteFilePath());
    if (output_path == QDir::cleanPath(release.path()))
        return "the output folder " + o.output_dir + " is the release folder; publish into another";
    const QString output_prefix = output_path + '/';
    // Qt's listing passes over a name it cannot decode, which a manifest could not hold either.
    const auto undecodable = [](const QString &dir, const QString &path) {
        const QString name = undecodable_name_in(dir);
        return name.isEmpty() ? QString() : path + "/" + name + ": the file name is not UTF-8 text";
    };
    if (const QString why = undecodable(release.path(), QString()); !why.isEmpty())
        return why;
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
            return f.path + ": symbolic links cannot be published";
        if (it.fileInfo().isDir()) {
            // A working folder that is left out is not looked into either.
            const bool left_out_folder = !working_folder_of(f.path + "/").isEmpty() && !o.include_all;
            if (const QString why = left_out_folder ? QString() : undecodable(f.source, f.path);
                !why.isEmpty())
                return why;
            continue;
        }
        if (!it.fileInfo().isFile())
            return f.path + ": only regular files can be published";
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
    std::sort(files.begin(), files.end(), by_path);
    for (const Release_File &f : qAsConst(files)) {
        QString why = Manifest::check_file_name(f.name).error();
        if (why.isEmpty())
            why = Manifest::check_path(f.path, f.name).error();
        if (why.isEmpty() && (f.name.contains('\n') || f.name.contains('\r')))
            why = "the file name holds a line break";
        if (!why.isEmpty())
            return f.path + ": " + why;
    }
    if (o.platform == "win") {
        // One file on Windows, where names ignore case: the updater would refuse the release.
        QHash<QString, QString> folded;
        for (const Release_File &f : qAsConst(files)) {
            const QString earlier = folded.value(f.path.toCaseFolded());
            if (!earlier.isEmpty())
                return f.path + ": differs only in case from " + earlier +
                       ", and Windows keeps one file for both";
            folded.insert(f.path.toCaseFolded(), f.path);
        }
    }
    main_path = "/" + QDir::cleanPath(o.main_program).remove(QRegularExpression("^/+"));
    if (index_of(main_path) < 0)
        return "the main program " + o.main_program + " is not in the release";
    return QString();
}

int Publication::index_of(const QString &path) const
{
    for (int n = 0; n < files.size(); ++n)
        if (files[n].path == path)
            return n;
    return -1;
}

QString Publication::prepare_update_ini()
{
    // Config/update.ini must name the new edition, or every installation would update again on
    // every start.
    auto update_ini = std::find_if(files.begin(), files.end(),
                                   [&](const Release_File &f) { return f.path == update_ini_path; });
    if (!o.write_update_ini) {
        if (update_ini == files.end())
            return "the release has no Config/update.ini; add one whose Current/Edition is " + o.edition +
                   " or pass --write-update-ini";
        QSettings shipped(update_ini->source, QSettings::IniFormat);
        use_utf8(shipped);
        if (shipped.value("Current/Edition").toString() != o.edition)
            return "Config/update.ini of the release names edition \"" +
                   shipped.value("Current/Edition").toString() + "\", not " + o.edition +
                   "; fix it or pass --write-update-ini";
    }
    // A written update.ini, or a signed release's (which must carry the serial and the keys).
    if (!o.write_update_ini && private_key.isEmpty())
        return QString();
    const QString generated = scratch_path() + "/update.ini";
    if (update_ini != files.end())
        QFile::copy(update_ini->source, generated);
    {
        QSettings written(generated, QSettings::IniFormat);
        use_utf8(written);
        written.setValue("Current/Name", o.product);
        written.setValue("Current/Edition", o.edition);
        if (!o.team_web.isEmpty() || written.value("Current/TeamWeb").toString().isEmpty())
            written.setValue("Current/TeamWeb", o.team_web.isEmpty() ? o.base_url : o.team_web);
        if (serial >= 0)
            written.setValue("Current/Serial", QString::number(serial));
        QStringList keys = written.value("Current/PublicKey").toString().split(' ', Qt::SkipEmptyParts);
        for (const QString &key : QStringList(public_key) + o.trusted_keys)
            if (!key.isEmpty() && !keys.contains(key))
                keys.append(key);
        if (!keys.isEmpty())
            written.setValue("Current/PublicKey", keys.join(' '));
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
    return QString();
}

QString Publication::digest_files()
{
    // A source file is read again unless its stamp is the one it had when it was last read. The
    // stamp is taken before the read: a change during it leaves another stamp behind.
    started_ns = QDateTime::currentMSecsSinceEpoch() * 1000000;
    // Stamped on every core: a large release is tens of thousands of path lookups.
    read_as.resize(files.size());
    run_on_all_cores(files.size(), [&](int i) {
        Release_File &f = files[i];
        read_as[i] = Stamped_Digests::stamp_without_device(f.source);
        f.size = read_as[i].valid() ? read_as[i].size : QFileInfo(f.source).size();
        return true;
    });
    for (const Release_File &f : qAsConst(files))
        bytes += f.size;
    progress.start("digesting", bytes);
    sources_record = o.output_dir + "/.update-publish/sources";
    remembered.emplace(sources_record);
    const int unread = run_on_all_cores(
        files.size(),
        [&](int i) {
            Release_File &f = files[i];
            const QStringList known = remembered->recall(f.source, read_as[i]).split(' ');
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
        return "cannot read " + files[unread].source + ": " + QFile(files[unread].source).errorString();
    return QString();
}

QString Publication::write_forms()
{
    verified.emplace(o.output_dir);
    return write_lighter_forms(o, files, progress, *verified, &lighter);
}

QString Publication::store_notes()
{
    // Release notes: stored by their content like the files, named in the manifest with their
    // digest (older updaters ignore both keys; the signature covers them).
    if (o.notes_path.isEmpty())
        return QString();
    QFile notes(o.notes_path);
    if (!notes.open(QIODevice::ReadOnly))
        return "the release notes " + o.notes_path + " cannot be read: " + notes.errorString();
    notes.close();
    notes_md5 = file_digest_hex(o.notes_path);
    notes_url = site_layout::file_url(o.base_url, notes_md5, "notes.txt");
    const QString stored = o.output_dir + "/update/files/" + notes_md5 + "/notes.txt";
    QString copy_error;
    if ((!QFileInfo::exists(stored) || file_digest_hex(stored) != notes_md5) &&
        !publish_files::copy_file(o.notes_path, stored, &copy_error))
        return "cannot store " + stored + ": " + copy_error;
    return QString();
}

QString Publication::make_manifest()
{
    main_number = index_of(main_path);
    // Name and platform bind the (signed) manifest to its product: it cannot be served to another.
    QString current = "[Current]\nName=" + site_layout::ini_quote(o.product) + "\nPlatform=" + o.platform +
                      "\nEdition=" + site_layout::ini_quote(o.edition) +
                      "\nCount=" + QString::number(files.size()) +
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
        current += "Notes=" + site_layout::ini_quote(notes_url) + "\nNotes_Md5=" + notes_md5 + "\n";
    // Written into one buffer, a section at a time and a piece at a time: a large release's
    // manifest is megabytes of short lines.
    manifest_bytes = current.toUtf8();
    manifest_bytes.reserve(manifest_bytes.size() + files.size() * (400 + 2 * o.base_url.size()));
    const auto number = [](qint64 value) { return QByteArray::number(value); };
    const auto quoted = [this](const QString &value) {
        manifest_bytes += site_layout::ini_quote(value).toUtf8();
    };
    const auto section = [&](const char *header, const char *key,
                             const std::function<void(const Release_File &)> &value) {
        append_pieces(manifest_bytes, '\n', header, '\n');
        for (int n = 0; n < files.size(); ++n) {
            append_pieces(manifest_bytes, key, number(n), '=');
            value(files[n]);
            manifest_bytes += '\n';
        }
    };
    section("[File]", "File_", [&](const Release_File &f) { quoted(f.name); });
    section("[Md5]", "Md5_", [&](const Release_File &f) { manifest_bytes += f.md5.toLatin1(); });
    section("[Sha256]", "Sha256_", [&](const Release_File &f) { manifest_bytes += f.sha256.toLatin1(); });
    section("[Size]", "Size_", [&](const Release_File &f) { manifest_bytes += number(f.size); });
    section("[Url]", "Url_",
            [&](const Release_File &f) { quoted(site_layout::file_url(o.base_url, f.md5, f.name)); });
    section("[Path]", "Path_", [&](const Release_File &f) { quoted(f.path); });
    // The lighter forms, in sections older updaters do not read.
    if (lighter.compressed > 0) {
        manifest_bytes += "\n[Zstd]\n";
        for (int n = 0; n < files.size(); ++n) {
            const Release_File &f = files[n];
            if (f.compressed_size < 0)
                continue;
            const QByteArray k = number(n);
            append_pieces(manifest_bytes, "Url_", k, '=');
            quoted(site_layout::compressed_url(o.base_url, f.md5));
            append_pieces(manifest_bytes, "\nSize_", k, '=', number(f.compressed_size), '\n');
        }
    }
    if (lighter.patches > 0) {
        manifest_bytes += "\n[Patch]\n";
        for (int n = 0; n < files.size(); ++n) {
            const Release_File &f = files[n];
            for (int p = 0; p < f.patches.size(); ++p) {
                const QByteArray key = number(n) + (p == 0 ? QByteArray() : '_' + number(p));
                append_pieces(manifest_bytes, "From_", key, '=', f.patches[p].from.toLatin1(), "\nUrl_", key,
                              '=');
                quoted(site_layout::patch_url(o.base_url, f.md5, f.patches[p].from));
                append_pieces(manifest_bytes, "\nSize_", key, '=', number(f.patches[p].size), '\n');
            }
        }
    }
    // Read it back exactly as the updater will, before anyone can fetch it. A manifest that is,
    // byte for byte, the one published already was read back when that one was written, and
    // anyone can fetch it now: publishing it again changes nothing that is served.
    return publish_files::holds_exactly(manifest_path, manifest_bytes) ? QString() : read_back();
}

QString Publication::read_back()
{
    const QString draft = scratch_path() + "/manifest.ini";
    QString error;
    if (!publish_files::write_atomically(draft, manifest_bytes, &error))
        return error;
    const Manifest check(draft);
    const Result sound = check.check();
    if (!sound)
        return "the written manifest fails its own check: " + sound.error();
    if (check.value("Current", "Edition") != o.edition || check.main_number() != main_number)
        return "the written manifest does not read back as written";
    for (int n = 0; n < files.size(); ++n) {
        const Manifest::Entry e = check.entry(n);
        const Release_File &f = files[n];
        if (e.file != f.name || e.md5 != f.md5 || e.path != f.path ||
            e.url != site_layout::file_url(o.base_url, f.md5, f.name) || e.sha256 != f.sha256 ||
            e.size != f.size || Manifest::url_file_name(QUrl(e.url, QUrl::TolerantMode)) != f.name)
            return "entry " + QString::number(n) + " (" + f.path + ") does not read back as written";
        const Manifest::Alternative compressed = check.compressed(n);
        const QVector<Manifest::Alternative> patches = check.patches(n);
        bool forms_ok = compressed.size == f.compressed_size && patches.size() == f.patches.size() &&
                        (compressed.size < 0 || compressed.usable());
        for (int p = 0; forms_ok && p < patches.size(); ++p)
            forms_ok = patches[p].usable() && patches[p].from_md5 == f.patches[p].from &&
                       patches[p].size == f.patches[p].size;
        if (!forms_ok)
            return "the compressed file or the patches of entry " + QString::number(n) + " (" + f.path +
                   ") do not read back as written";
    }
    return QString();
}

QString Publication::store_files()
{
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
    // Put together in one piece for each of thousands of files.
    const QString files_dir = o.output_dir + "/update/files/";
    QVector<char> stored_held(files.size(), 0); // on record as it is: nothing to add
    QVector<QString> store_errors(files.size());
    progress.start("storing", bytes);
    const int unstored = run_on_all_cores(
        to_store.size(),
        [&](int k) {
            const Release_File &f = files[to_store[k]];
            const QString stored = files_dir % f.md5 % QLatin1Char('/') % f.name;
            if (verified->holds(stored, f.md5)) {
                stored_held[to_store[k]] = 1;
                return true;
            }
            if (QFileInfo::exists(stored) && file_digest_hex(stored) == f.md5)
                return true;
            stored_now[to_store[k]] = 1;
            return publish_files::copy_file(f.source, stored, &store_errors[to_store[k]]);
        },
        [&](int k) { progress.add(files[to_store[k]].size); });
    progress.finish();
    if (unstored >= 0) {
        const Release_File &f = files[to_store[unstored]];
        return "cannot store " + o.output_dir + "/update/files/" + f.md5 + "/" + f.name + ": " +
               store_errors[to_store[unstored]];
    }
    QStringList stored_paths;
    for (const int i : qAsConst(to_store)) {
        if (stored_held[i] && !stored_now[i])
            continue; // on record as it is, and not written now: nothing to add
        const QString stored = files_dir % files[i].md5 % QLatin1Char('/') % files[i].name;
        if (!stored_held[i])
            verified->add(stored, files[i].md5);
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
    return QString();
}

QString Publication::write_manifest()
{
    QString error;
    if (serial > highest_serial) {
        QDir().mkpath(QFileInfo(serial_file).path());
        if (!publish_files::write_atomically(serial_file, QByteArray::number(serial) + "\n", &error))
            return error;
    }
    if (!private_key.isEmpty()) {
        QString sig;
        const Result signed_it = signature::sign(private_key, manifest_bytes, &sig);
        if (!signed_it)
            return signed_it.error();
        if (!publish_files::write_atomically(manifest_path + ".sig", sig.toLatin1() + "\n", &error))
            return error;
    } else if (QFileInfo::exists(manifest_path + ".sig")) {
        // An earlier release's signature beside an unsigned manifest would make every
        // installation that trusts a key refuse the release.
        if (!QFile::remove(manifest_path + ".sig"))
            return "cannot remove the earlier release's signature " + manifest_path + ".sig";
        removed_signature = manifest_path + ".sig";
    }
    const QDateTime earlier_time = QFileInfo(manifest_path).lastModified();
    if (!publish_files::write_atomically(manifest_path, manifest_bytes, &error))
        return error;
    // Web servers derive a manifest's validators (ETag, Last-Modified) from its time to the second:
    // a new manifest must not carry the old one's, or installations would keep their old copy.
    QFile written(manifest_path);
    if (earlier_time.isValid() &&
        earlier_time.toSecsSinceEpoch() >= QFileInfo(manifest_path).lastModified().toSecsSinceEpoch() &&
        written.open(QIODevice::ReadWrite))
        written.setFileTime(earlier_time.addSecs(1), QFileDevice::FileModificationTime);
    return QString();
}

void Publication::remember_sources()
{
    // What is in the output now need not be read again by the next publication, nor the
    // sources that have not changed. A source written in the last two seconds before this
    // publication is not remembered: a write in the same tick of a coarse clock could leave its
    // stamp as it was. The record is made again only when it would change.
    verified->write_record();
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
            same = remembered->recall(files[i].source, read_as[i]) == files[i].md5 + ' ' + files[i].sha256;
        }
    if (same && kept == remembered->entry_count())
        return;
    Stamped_Digests sources(sources_record, false);
    for (int i = 0; i < files.size(); ++i)
        if (settled(i))
            sources.remember(files[i].source, read_as[i], files[i].md5 + ' ' + files[i].sha256);
    sources.write_record();
}

void Publication::print_summary(QTextStream &out) const
{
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
}

QString Publication::scratch_path()
{
    if (!scratch)
        scratch.emplace();
    return scratch->path();
}

QString Publication::shipped_update_ini() const
{
    const int shipped = index_of(update_ini_path);
    return shipped < 0 ? QString() : o.output_dir + "/update/files/" + files[shipped].md5 + "/update.ini";
}
