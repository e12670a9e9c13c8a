#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// An installation tree in a temporary directory: <tmp>/<Product>Suite/{Update,Config,...}.
class Sandbox
{
public:
    explicit Sandbox(const QString &product = "Demo");

    QString root() const { return root_dir; }
    QString updater_dir() const { return root_dir + "/Update"; }
    QString temp_path() const { return tmp.path(); }
    QString product() const { return name; }

    void write(const QString &relative_path, const QByteArray &content) const;
    QByteArray read(const QString &relative_path) const;
    void write_update_ini(const QString &edition, const QString &team_web, const QString &extra = {}) const;
    // The log files of the installation, oldest first, and the text of the newest.
    QStringList logs() const;
    QString last_log() const;

    // Every file under `dir` (relative path -> content), for byte-for-byte comparisons.
    static QMap<QString, QByteArray> snapshot(const QString &dir);
    // The same, leaving out the updater's own scratch area and logs below an installation root.
    static QMap<QString, QByteArray> installed(const QString &root);

    static QString md5(const QByteArray &content);

private:
    QTemporaryDir tmp;
    QString name;
    QString root_dir;
};

QByteArray read_file(const QString &path);
void write_file(const QString &path, const QByteArray &content);
// Copies every file and folder under `from` into `to`, keeping modes (and links as links).
bool copy_tree(const QString &from, const QString &to);

// A published release served from a directory: manifest text built entry by entry.
class Release_Site
{
public:
    explicit Release_Site(const QString &dir) : dir(dir) {}

    // Adds a file served at /files/<n>/<name> and listed for `install_path`.
    void add(const QString &install_path, const QByteArray &content);
    void set_main(int n) { main = n; }
    // The manifest also gives each file's size (the Size section).
    void set_sizes(bool on) { sizes = on; }
    QString manifest(const QString &edition, const QString &base_url) const;
    void publish(const QString &product, const QString &platform, const QString &edition,
                 const QString &base_url) const;
    QString url_of(int n, const QString &base_url) const;
    QString path_of(int n) const { return entries.at(n).first; }

private:
    QString dir;
    QList<QPair<QString, QByteArray>> entries;
    int main = 0;
    bool sizes = false;
};
