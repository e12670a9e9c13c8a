#include "engine/manifest.h"
#include "engine/run_text.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryFile>
#include <QUrl>

Manifest::Manifest(const QString &path) : file_path(path)
{
    read(path);
}

void Manifest::read(const QString &settings_path)
{
    QSettings settings(settings_path, QSettings::IniFormat);
    settings.setIniCodec("utf-8");
    const QStringList keys = settings.allKeys();
    values.reserve(keys.size());
    for (const QString &key : keys)
        values.insert(key, settings.value(key).toString());
}

Manifest Manifest::current_section(const QString &path)
{
    Manifest manifest;
    manifest.file_path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return manifest;
    QByteArray text = file.readAll();
    if (text.startsWith("\xef\xbb\xbf"))
        text.remove(0, 3);
    text.prepend('\n');
    // Every [Current] block, each up to the next section header, read as QSettings reads them.
    QByteArray current;
    for (int at = text.indexOf("\n[Current]"); at >= 0; at = text.indexOf("\n[Current]", at + 1)) {
        const int end = text.indexOf("\n[", at + 1);
        current += text.mid(at + 1, end < 0 ? -1 : end - at) + "\n";
    }
    QTemporaryFile section;
    if (!current.isEmpty() && section.open() && section.write(current) == current.size() && section.flush())
        manifest.read(section.fileName());
    return manifest;
}

QString Manifest::value(const QString &section, const QString &key) const
{
    return values.value(section + "/" + key);
}

int Manifest::count() const
{
    return value("Current", "Count").toInt(nullptr, 10);
}

int Manifest::main_number() const
{
    return value("Current", "Main_Number").toInt(nullptr, 10);
}

Manifest::Entry Manifest::entry(int n) const
{
    const QString number = QString::number(n);
    bool sized = false;
    const qint64 size = value("Size", "Size_" + number).toLongLong(&sized);
    return {value("File", "File_" + number),     value("Md5", "Md5_" + number),
            value("Url", "Url_" + number),       value("Path", "Path_" + number),
            value("Sha256", "Sha256_" + number), sized && size >= 0 ? size : -1};
}

qint64 Manifest::total_size() const
{
    qint64 total = 0;
    for (int n = 0; n < count(); ++n) {
        const qint64 size = entry(n).size;
        if (size < 0)
            return -1;
        total += size;
    }
    return total;
}

QString Manifest::url_file_name(const QUrl &url)
{
    const QString name = url.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\\'))
        return QString();
    return name;
}

bool Manifest::is_hex_digest(const QString &text, int length)
{
    static const QRegularExpression hex("^[0-9A-Fa-f]*$");
    return text.size() == length && hex.match(text).hasMatch();
}

QString Manifest::file_name_problem(const QString &file_name)
{
    if (file_name.isEmpty())
        return Run_Text::tr("the file name is empty");
    if (file_name == "." || file_name == ".." || file_name.contains('/') || file_name.contains('\\'))
        return Run_Text::tr("the file name is not a plain file name");
    return QString();
}

QString Manifest::path_problem(const QString &relative_path, const QString &file_name)
{
    if (!relative_path.startsWith('/'))
        return Run_Text::tr("the path does not begin with \"/\"");
    if (!relative_path.endsWith("/" + file_name))
        return Run_Text::tr("the path does not end with \"/\" and the file name");
    if (relative_path.contains('\\'))
        return Run_Text::tr("the path contains a backslash");
    static const QRegularExpression drive("^[A-Za-z]:");
    const QStringList segments = relative_path.mid(1).split('/');
    for (const QString &segment : segments) {
        if (segment.isEmpty())
            return Run_Text::tr("the path has an empty segment");
        if (segment == "." || segment == "..")
            return Run_Text::tr("the path leaves the installation root");
        if (drive.match(segment).hasMatch())
            return Run_Text::tr("the path names a drive");
    }
    return QString();
}

QString Manifest::url_problem(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty())
        return Run_Text::tr("the URL is not an http or https address");
    if (url_file_name(parsed).isEmpty())
        return Run_Text::tr("the URL names no file");
    return QString();
}

Manifest::Problem Manifest::binding_problem(const QString &name, const QString &platform_word) const
{
    const QString product = value("Current", "Name");
    if (values.contains("Current/Name") && product != name)
        return {"Name", Run_Text::tr("names the product %1, not %2").arg(product, name)};
    const QString platform = value("Current", "Platform");
    if (values.contains("Current/Platform") && platform != platform_word)
        return {"Platform", Run_Text::tr("is for the platform %1, not %2").arg(platform, platform_word)};
    const QString letter = platform_word == "win" ? "W" : "L";
    if (!value("Current", "Edition").startsWith(letter))
        return {"Edition", Run_Text::tr("does not begin with %1, the letter of this platform").arg(letter)};
    return {};
}

Manifest::Problem Manifest::check() const
{
    // A control character (a NUL above all) would cut a value short in one reader and not in
    // another: no value may hold one.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        for (const QChar ch : it.value())
            if (ch.category() == QChar::Other_Control)
                return {it.key().section('/', -1), Run_Text::tr("holds a control character")};
    }

    bool number_ok = false;
    const int total = value("Current", "Count").toInt(&number_ok, 10);
    if (!number_ok || total < 1)
        return {"Count", Run_Text::tr("must be a number of at least 1")};

    const QString main_text = value("Current", "Main_Number");
    const int main = main_text.toInt(&number_ok, 10);
    if ((!main_text.isEmpty() && !number_ok) || main < 0 || main >= total)
        return {"Main_Number", Run_Text::tr("must name one of the entries 0 to %1").arg(total - 1)};

    QSet<QString> seen_paths;
    for (int n = 0; n < total; ++n) {
        const QString number = QString::number(n);
        const Entry e = entry(n);
        QString why = file_name_problem(e.file);
        if (!why.isEmpty())
            return {"File_" + number, why};
        if (!is_hex_digest(e.md5, 32))
            return {"Md5_" + number, Run_Text::tr("is not 32 hexadecimal digits")};
        if (values.contains("Size/Size_" + number) && e.size < 0)
            return {"Size_" + number, Run_Text::tr("is not a number of bytes")};
        if (values.contains("Sha256/Sha256_" + number) && !is_hex_digest(e.sha256, 64))
            return {"Sha256_" + number, Run_Text::tr("is not 64 hexadecimal digits")};
        why = url_problem(e.url);
        if (!why.isEmpty())
            return {"Url_" + number, why};
        why = path_problem(e.path, e.file);
        if (!why.isEmpty())
            return {"Path_" + number, why};
        if (seen_paths.contains(e.path))
            return {"Path_" + number, Run_Text::tr("names the same file as an earlier entry")};
        seen_paths.insert(e.path);
    }
    return {};
}
