/*
 * Reads and edits INI files by key, and scans a file into lines that are looked up by number. Each
 * keyed call ends in read, write or erase, which open a QSettings for that one call. Many
 * overloads that name a file also store it as the path for the forms that take only a key, so call
 * order matters. load has to come before entry and line, which see only the lines it kept.
 */
#include "support/ini_file.h"

#include "support/qt_compat.h"
#include "support/settings.h"

#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QTextStream>

namespace {

// Six significant digits, not six decimals: 0.1 gives 0.1, and 1234567.0 gives 1.23457e+06.
QString number_text(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

Ini_File::Ini_File(QString path)
{
    // A file that does not exist yet is not remembered: the path stays empty until another call
    // sets it.
    if (QFile::exists(path))
        this->path = path;
}

QString Ini_File::read(const QString &path, const QString &key)
{
    QSettings settings(settings_source(path), QSettings::IniFormat);
    use_utf8(settings);
    return settings.value(key).toString();
}

void Ini_File::write(const QString &path, const QString &key, const QString &text)
{
    QSettings settings(path, QSettings::IniFormat);
    use_utf8(settings);
    settings.setValue(key, QVariant(text));
}

void Ini_File::erase(const QString &path, const QString &key)
{
    QSettings settings(path, QSettings::IniFormat);
    use_utf8(settings);
    settings.remove(key);
}

QString Ini_File::value(QString path, QString section, QString key)
{
    this->path = path;
    return read(path, section + "/" + key);
}

QString Ini_File::value(QString path, QString key)
{
    this->path = path;
    return read(path, key);
}

QString Ini_File::read_value(QString path, QString key)
{
    return read(path, key);
}

void Ini_File::set_value(QString path, QString section, QString key, QString value)
{
    this->path = path;
    write(path, section + "/" + key, value);
}

void Ini_File::set_value(QString path, QString section, QString key, double value)
{
    set_value(path, section, key, number_text(value));
}

void Ini_File::set_value(QString path, QString section, QString key, int value)
{
    set_value(path, section, key, QString::number(value));
}

void Ini_File::set_value(QString path, QString key, QString value)
{
    this->path = path;
    write(path, key, value);
}

void Ini_File::set_value(QString path, QString key, double value)
{
    set_value(path, key, number_text(value));
}

void Ini_File::set_value(QString path, QString key, int value)
{
    set_value(path, key, QString::number(value));
}

void Ini_File::set_value(QString key, QString value)
{
    write(path, key, value);
}

void Ini_File::set_value(QString key, double value)
{
    set_value(key, number_text(value));
}

void Ini_File::set_value(QString key, int value)
{
    set_value(key, QString::number(value));
}

void Ini_File::remove(QString path, QString section, QString key)
{
    this->path = path;
    erase(path, section + "/" + key);
}

void Ini_File::remove(QString path, QString key)
{
    // The stored path is left alone here, so a later call with a key alone still goes to the
    // earlier file.
    erase(path, key);
}

void Ini_File::remove(QString key)
{
    erase(path, key);
}

bool Ini_File::is_section(QString line)
{
    return line.size() >= 3 && line.startsWith('[') && line.endsWith(']');
}

bool Ini_File::is_key(QString line)
{
    // Both sides need text: a=b passes, while a=, =b and a=b= do not.
    return line.size() >= 3 && line.contains('=') && !line.startsWith('=') && !line.endsWith('=');
}

QStringList Ini_File::load(QString path)
{
    QFile input(path);
    // Set before the open is tried, so the path changes even when the file cannot be read.
    this->path = path;
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Fail to open " + path;
    } else {
        lines = QStringList();
        QTextStream stream(&input);
        while (!stream.atEnd()) {
            QString text = stream.readLine();
            text.remove('\n');
            if (text.isEmpty())
                continue;
            // The scanner's format has no spaces; a line with one ends the readable part.
            if (text.contains(' '))
                break;
            if (is_section(text) || is_key(text))
                lines.append(text);
        }
    }
    input.close();

    line_count = lines.size();
    // Starts from all lines and takes off the sections: [A], x=1, y=2, [B], z=3 gives 5 lines, 3
    // keys, 2 sections.
    key_count = line_count;
    for (const QString &text : qAsConst(lines)) {
        if (text.left(1) == "[")
            --key_count;
    }
    section_count = line_count - key_count;
    return lines;
}

Ini_Entry Ini_File::entry(int section_no, int key_no) const
{
    Ini_Entry result;
    // key_count covers the whole file, so a key number too high for its own section can pass here;
    // key and value then stay empty.
    if (section_no < 0 || key_no < 0 || lines.isEmpty() || section_no >= section_count || key_no >= key_count)
        return result;

    // Starting at -1 makes the first match number 0: in [A], x=1, y=2, [B], z=3, entry(1, 0) finds
    // z=3. Keys above the first section are never found.
    int s = -1;
    int k = -1;
    QString name;
    for (const QString &text : lines) {
        if (is_section(text)) {
            ++s;
            name = text;
            name.remove('[').remove(']');
            k = -1;
        }
        if (is_key(text))
            ++k;
        if (s == section_no && k == key_no) {
            // Splits at the first sign: a=b=c gives key a, value b=c.
            const int equals = text.indexOf('=');
            result.key = text.left(equals);
            result.value = text.mid(equals + 1);
            break;
        }
    }
    result.section = name;
    return result;
}

QString Ini_File::line(int index) const
{
    return lines.value(index);
}

void Ini_File::set_path(QString path)
{
    this->path = path;
}
