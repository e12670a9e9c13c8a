#pragma once

#include <QString>

// What to hand QSettings for the settings file at `path`: the path itself, unless a named pipe,
// socket or device stands there (a link to one included). Reading a pipe waits for a writer that
// may never come, so such a file reads as a missing one.
QString settings_source(const QString &path);

// The installation's settings files, located from the working directory (the updater directory).
QString getUpdateIniPath();
QString getName();
QString getTeamWeb();
QString getConfigPath();

// The team-web URL that the update settings at `update_ini_path` give (the built-in one by default).
QString team_web_of(const QString &update_ini_path);

// The installation root: the parent of the updater directory.
QString installation_root();

// The folder a log is saved in: one level above the executable's directory `application_dir`, or
// two when that folder's name does not contain the product name that `update_ini_path` gives
// (with the usual layout, the installation root's "log" either way), followed by "/log".
QString log_dir_for(const QString &application_dir, const QString &update_ini_path);

// Vendor web-site address for the wrong-manifest messages, "http://host/" or "https://host/".
QString vendor_site_address(bool encrypted);
