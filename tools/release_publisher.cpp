#include "tools/release_publisher.h"

#include "engine/manifest.h"
#include "engine/signature.h"
#include "support/digest.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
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
};

void draw_progress(QTextStream &err, int done, int total)
{
    const int width = 40;
    const int filled = total ? done * width / total : width;
    err << "\r[" << QString(filled, '#') << QString(width - filled, ' ') << "] " << done << "/" << total;
    err.flush();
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

bool copy_atomically(const QString &source, const QString &target)
{
    const QString part = target + ".part";
    QDir().mkpath(QFileInfo(target).path());
    QFile::remove(part);
    if (!QFile::copy(source, part))
        return false;
    QFile::remove(target);
    return QFile::rename(part, target);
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
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(bytes) == bytes.size();
#endif
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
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

QString Release_Publisher::ini_quote(const QString &value)
{
    // Quoted, so commas and semicolons read back as part of the value.
    QString escaped = value;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return "\"" + escaped + "\"";
}

int Release_Publisher::refuse(const QString &message)
{
    err << "update-publish: " << message << "\n";
    err.flush();
    return 1;
}

int Release_Publisher::keygen(const QString &key_path)
{
    const signature::Key_Pair pair = signature::generate();
    if (pair.private_pem.isEmpty())
        return refuse("cannot generate an Ed25519 key");
    if (!write_private_file(key_path, pair.private_pem))
        return refuse("cannot create " + key_path + " (it must not exist yet)");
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
    if ((o.edition.startsWith('W') && o.platform != "win") ||
        (o.edition.startsWith('L') && o.platform != "linux") ||
        (!o.edition.startsWith('W') && !o.edition.startsWith('L')))
        return refuse("an edition for " + o.platform + " begins with " + (o.platform == "win" ? "W" : "L"));

    QByteArray private_key;
    QString public_key;
    if (!o.sign_key_path.isEmpty()) {
        private_key = read_file(o.sign_key_path);
        public_key = signature::public_key_of(private_key);
        if (public_key.isEmpty())
            return refuse("no Ed25519 private key in " + o.sign_key_path);
    }
    const qint64 serial =
        o.serial >= 0 ? o.serial : (private_key.isEmpty() ? -1 : QDateTime::currentSecsSinceEpoch());

    // The files, in a stable order.
    const QDir release(QFileInfo(o.release_dir).absoluteFilePath());
    const QString own_config = "/Config/" + o.product + "_config.ini";
    QVector<Release_File> files;
    // Every entry is looked at, so nothing is left out unseen: a link (to a file or a directory)
    // or a special file (a FIFO, a device) cannot be installed, and is refused.
    QDirIterator it(release.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        Release_File f;
        f.source = it.filePath();
        f.path = "/" + release.relativeFilePath(f.source);
        f.name = it.fileName();
        if (it.fileInfo().isSymLink())
            return refuse(f.path + ": symbolic links cannot be published");
        if (it.fileInfo().isDir())
            continue;
        if (!it.fileInfo().isFile())
            return refuse(f.path + ": only regular files can be published");
        if (f.path == own_config && !o.include_product_config)
            continue; // each user's own settings
        files.append(f);
    }
    const auto by_path = [](const Release_File &a, const Release_File &b) { return a.path < b.path; };
    std::sort(files.begin(), files.end(), by_path);
    for (const Release_File &f : qAsConst(files)) {
        QString why = Manifest::file_name_problem(f.name);
        if (why.isEmpty())
            why = Manifest::path_problem(f.path, f.name);
        if (why.isEmpty() && (f.name.contains('\n') || f.name.contains('\r')))
            why = "the file name holds a line break";
        if (!why.isEmpty())
            return refuse(f.path + ": " + why);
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
        ini.setIniCodec("utf-8");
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
            ini.setIniCodec("utf-8");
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

    // Everything is read and checked before anything is written.
    qint64 bytes = 0;
    int fresh = 0;
    for (int n = 0; n < files.size(); ++n) {
        Release_File &f = files[n];
        if (!file_md5_and_sha256(f.source, &f.md5, &f.sha256))
            return refuse("cannot read " + f.source);
        f.size = QFileInfo(f.source).size();
        if (o.show_progress)
            draw_progress(err, n + 1, int(files.size()) * 2);
    }
    // The manifest.
    const int main_number = index_of(main_path);
    // Name and platform bind the (signed) manifest to its product: it cannot be served to another.
    QString current = "[Current]\nName=" + ini_quote(o.product) + "\nPlatform=" + o.platform +
                      "\nEdition=" + ini_quote(o.edition) + "\nCount=" + QString::number(files.size()) +
                      "\nMain_Number=" + QString::number(main_number) + "\n";
    if (serial >= 0)
        current += "Serial=" + QString::number(serial) + "\n";
    if (o.expires_days > 0)
        current +=
            "Expires=" + QDateTime::currentDateTimeUtc().addDays(o.expires_days).toString(Qt::ISODate) + "\n";
    QString sections[5] = {"[File]\n", "[Md5]\n", "[Sha256]\n", "[Url]\n", "[Path]\n"};
    for (int n = 0; n < files.size(); ++n) {
        const Release_File &f = files[n];
        const QString k = QString::number(n);
        sections[0] += "File_" + k + "=" + ini_quote(f.name) + "\n";
        sections[1] += "Md5_" + k + "=" + f.md5 + "\n";
        sections[2] += "Sha256_" + k + "=" + f.sha256 + "\n";
        sections[3] += "Url_" + k + "=" + ini_quote(file_url(o.base_url, f.md5, f.name)) + "\n";
        sections[4] += "Path_" + k + "=" + ini_quote(f.path) + "\n";
    }
    QByteArray manifest_bytes = current.toUtf8();
    for (const QString &section : sections)
        manifest_bytes += "\n" + section.toUtf8();

    // Read it back exactly as the updater will, before anyone can fetch it.
    const QString draft = scratch.path() + "/manifest.ini";
    QString error;
    if (!write_atomically(draft, manifest_bytes, &error))
        return refuse(error);
    const Manifest check(draft);
    const Manifest::Problem problem = check.check();
    if (!problem.ok())
        return refuse("the written manifest fails its own check: " + problem.key + ": " + problem.reason);
    if (check.value("Current", "Edition") != o.edition || check.main_number() != main_number)
        return refuse("the written manifest does not read back as written");
    for (int n = 0; n < files.size(); ++n) {
        const Manifest::Entry e = check.entry(n);
        if (e.file != files[n].name || e.md5 != files[n].md5 || e.path != files[n].path ||
            e.url != file_url(o.base_url, files[n].md5, files[n].name) || e.sha256 != files[n].sha256 ||
            Manifest::url_file_name(QUrl(e.url, QUrl::TolerantMode)) != files[n].name)
            return refuse("entry " + QString::number(n) + " (" + files[n].path +
                          ") does not read back as written");
    }

    // Content-addressed files first: a manifest never names a file not yet served.
    for (int n = 0; n < files.size(); ++n) {
        const Release_File &f = files[n];
        bytes += f.size;
        const QString stored = o.output_dir + "/update/files/" + f.md5 + "/" + f.name;
        if (!QFileInfo::exists(stored) || file_digest_hex(stored) != f.md5) {
            if (!copy_atomically(f.source, stored))
                return refuse("cannot store " + stored);
            ++fresh;
        }
        if (o.show_progress)
            draw_progress(err, int(files.size()) + n + 1, int(files.size()) * 2);
    }
    if (o.show_progress)
        err << "\n";

    const QString manifest_path = o.output_dir + "/update/latest/" + manifest_name(o.product, o.platform);
    if (!private_key.isEmpty()) {
        const QString sig = signature::sign(private_key, manifest_bytes, &error);
        if (sig.isEmpty())
            return refuse(error);
        if (!write_atomically(manifest_path + ".sig", sig.toLatin1() + "\n", &error))
            return refuse(error);
    }
    if (!write_atomically(manifest_path, manifest_bytes, &error))
        return refuse(error);

    out << "Published " << o.product << " " << o.edition << " for " << o.platform << ": " << files.size()
        << " files, " << bytes << " bytes, " << fresh << " new, " << files.size() - fresh << " reused.\n";
    out << "Manifest: " << manifest_path << (private_key.isEmpty() ? " (not signed)" : " (signed)") << "\n";
    out.flush();
    return 0;
}
