/*
 * Declares a small value type for one key line and the class that hands it out. Keyed calls go to
 * the file each time, while the positional ones answer from members that load fills, so a later
 * set_value or remove does not show in them until load runs again.
 */
#pragma once

#include <QString>
#include <QStringList>

// All three stay empty when the numbers asked for are out of range.
struct Ini_Entry
{
    QString section;
    QString key;
    QString value;
};

// INI files two ways: keyed access through QSettings (INI format, UTF-8), and a strict line
// scanner whose accepted lines are addressed by position. The two share only `path`.
class Ini_File
{
public:
    Ini_File() = default;
    explicit Ini_File(QString path);

    QString value(QString path, QString section, QString key);
    QString value(QString path, QString key);
    // Static, so unlike value it leaves no path behind for later calls.
    static QString read_value(QString path, QString key);

    void set_value(QString path, QString section, QString key, QString value);
    void set_value(QString path, QString section, QString key, double value);
    void set_value(QString path, QString section, QString key, int value);
    void set_value(QString path, QString key, QString value);
    void set_value(QString path, QString key, double value);
    void set_value(QString path, QString key, int value);
    void set_value(QString key, QString value);
    void set_value(QString key, double value);
    void set_value(QString key, int value);

    void remove(QString path, QString section, QString key);
    void remove(QString path, QString key);
    void remove(QString key);

    QStringList load(QString path);
    static bool is_section(QString line);
    static bool is_key(QString line);
    // Both numbers count from 0, and key_no starts again in each section.
    Ini_Entry entry(int section_no, int key_no) const;
    QString line(int index) const;
    void set_path(QString path);

    QString current_path() const { return path; }
    int lines_count() const { return line_count; }
    int sections_count() const { return section_count; }
    int keys_count() const { return key_count; }

private:
    static QString read(const QString &path, const QString &key);
    static void write(const QString &path, const QString &key, const QString &text);
    static void erase(const QString &path, const QString &key);

    QString path;
    // Accepted lines in file order, section lines included; the three counts below are derived
    // from it at the end of load.
    QStringList lines;
    int line_count = 0;
    int section_count = 0;
    int key_count = 0;
};
