/*
 * Compares each raw directory entry with its round trip through Qt's decoding and encoding,
 * stopping at the first that changes.
 */
#include "support/raw_names.h"

#include <QFile>

#ifndef Q_OS_WIN
#include <dirent.h>
#endif

QString undecodable_name_in(const QString &dir)
{
#ifdef Q_OS_WIN
    Q_UNUSED(dir)
    return QString();
#else
    DIR *listing = ::opendir(QFile::encodeName(dir).constData());
    // A folder that cannot be opened also gives the empty answer.
    if (!listing)
        return QString();
    QString found;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray raw(entry->d_name);
        if (QFile::encodeName(QFile::decodeName(raw)) == raw)
            continue;
        for (const char c : raw) {
            // Where char is signed, 0xE9 would be negative and pass as ASCII; as uchar it becomes
            // \xe9.
            const auto byte = uchar(c);
            found += byte < 0x80 ? QString(QLatin1Char(c)) : QString::asprintf("\\x%02x", byte);
        }
        break;
    }
    ::closedir(listing);
    return found;
#endif
}
