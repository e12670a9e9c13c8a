#include "tools/site_layout.h"

#include "tools/release_file.h"

#include <QStringBuilder>
#include <QUrl>

namespace site_layout {

QString manifest_name(const QString &product, const QString &platform)
{
    return "inf_" + product + "_" + platform + ".ini";
}

QString file_url(const QString &base_url, const QString &md5, const QString &file_name)
{
    // Encoding turns a space into %20 and keeps the name one path segment; the result is ASCII, so
    // fromLatin1 loses nothing.
    return base_url + "/update/files/" + md5 + "/" + QString::fromLatin1(QUrl::toPercentEncoding(file_name));
}

QString compressed_url(const QString &base_url, const QString &md5)
{
    return base_url + "/update/files/" + md5 + "/" + md5 + ".zst";
}

QString patch_url(const QString &base_url, const QString &md5, const QString &from_md5)
{
    return base_url + "/update/files/" + md5 + "/" + patch_name(from_md5);
}

QString ini_quote(const QString &value)
{
    // Quoted, so commas and semicolons read back as part of the value. Most values (names, paths,
    // addresses) hold nothing to escape: put together in one piece, six for each file.
    if (!value.contains(QLatin1Char('\\')) && !value.contains(QLatin1Char('"')))
        return QLatin1Char('"') % value % QLatin1Char('"');
    QString escaped = value;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return "\"" + escaped + "\"";
}

QStringList working_folders()
{
    return {"TEMP/", "log/", "Update/Download/"};
}

QString serial_record(const QString &output_dir, const QString &manifest_file_name)
{
    // Beside the site, not in it: nothing to upload.
    return output_dir + "/.update-publish/" + manifest_file_name + ".highest-serial";
}

} // namespace site_layout
