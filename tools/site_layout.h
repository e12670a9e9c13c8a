#pragma once

#include <QString>
#include <QStringList>

// Where a publication puts things in the site it writes, and how its manifest writes values.
namespace site_layout {

// The manifest's file name: inf_<product>_<platform>.ini.
QString manifest_name(const QString &product, const QString &platform);
// Where a file is served, by the MD5 of its content: <base>/update/files/<md5>/<file name>.
QString file_url(const QString &base_url, const QString &md5, const QString &file_name);
// Where the compressed form of a file and its patch from an earlier file are served.
QString compressed_url(const QString &base_url, const QString &md5);
QString patch_url(const QString &base_url, const QString &md5, const QString &from_md5);
// A manifest value, quoted so that commas and semicolons read back as part of it.
QString ini_quote(const QString &value);
// The updater's own working folders, left out of a release unless asked for.
QStringList working_folders();
// Where the publisher remembers the highest serial it ever published for a manifest.
QString serial_record(const QString &output_dir, const QString &manifest_file_name);

} // namespace site_layout
