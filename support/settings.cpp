/*
 * Finds the installation's settings and log folder and reads single values from the update
 * settings. Paths start from the working directory, except in log_dir_for, which is given the
 * executable's directory. Reads go through settings_source first, so that a pipe cannot block
 * them.
 */
#include "support/settings.h"

#include "build_config.h"
#include "support/qt_compat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

QString settings_source(const QString &path)
{
#ifndef Q_OS_WIN
    struct stat info;
    // stat follows links, so a link to a pipe is caught too; a missing file keeps its own path.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode))
        return path + "/0"; // beneath what is not a folder: nothing can stand there
#endif
    return path;
}

namespace {

QString read_update_ini(const QString &key)
{
    QSettings settings(settings_source(getUpdateIniPath()), QSettings::IniFormat);
    use_utf8(settings);
    return settings.value(key).toString();
}

} // namespace

QString installation_root()
{
    // Depends on the working directory at each call: changing it moves the paths built on this.
    QDir dir(QDir::currentPath());
    dir.cdUp();
    return dir.path();
}

QString getUpdateIniPath()
{
    return installation_root() + "/Config/update.ini";
}

QString getName()
{
    return read_update_ini("Current/Name");
}

QString getTeamWeb()
{
    return team_web_of(getUpdateIniPath());
}

QString team_web_of(const QString &update_ini_path)
{
    QSettings settings(settings_source(update_ini_path), QSettings::IniFormat);
    use_utf8(settings);
    const QString team_web = settings.value("Current/TeamWeb").toString();
    // An empty entry counts as a missing one.
    return team_web.isEmpty() ? QStringLiteral(UPDATER_TEAM_WEB) : team_web;
}

QString getConfigPath()
{
    return installation_root() + "/Config/" + getName() + "_config.ini";
}

QString log_dir_for(const QString &application_dir, const QString &update_ini_path)
{
    QDir dir(application_dir);
    dir.cdUp();
    QSettings settings(settings_source(update_ini_path), QSettings::IniFormat);
    use_utf8(settings);
    const QString name = settings.value("Current/Name").toString();
    // With the name Suite, /opt/Suite/updater/bin goes up to updater, which lacks the name, then
    // to /opt/Suite. An empty name is found in any folder name, so no second step is taken.
    if (dir.dirName().indexOf(name) == -1)
        dir.cdUp();
    return dir.path() + "/log";
}

QString vendor_site_address(bool encrypted)
{
    return QString(encrypted ? "https://" : "http://") + QStringLiteral(UPDATER_VENDOR_SITE) + "/";
}
