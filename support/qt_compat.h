#pragma once

// Where Qt 5 and Qt 6 spell the same thing differently. Qt 6 reads and writes INI files and text
// streams as UTF-8 by default; Qt 5 must be told.

#include <QSettings>
#include <QTextStream>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#include <QtGlobal>

// Reads (and writes) `settings` as UTF-8, as INI files with non-ASCII names and paths need.
inline void use_utf8(QSettings &settings)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    settings.setIniCodec("UTF-8");
#else
    Q_UNUSED(settings)
#endif
}

// Whether `stream` writes UTF-8.
inline bool writes_utf8(QTextStream &stream)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return stream.codec() && stream.codec()->mibEnum() == 106;
#else
    return stream.encoding() == QStringConverter::Utf8;
#endif
}

// Writes `stream` as UTF-8 whatever the system's code page.
inline void use_utf8(QTextStream &stream)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    stream.setCodec("UTF-8");
#else
    stream.setEncoding(QStringConverter::Utf8);
#endif
}
