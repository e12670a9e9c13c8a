#pragma once

#include <QString>
#include <QVector>

// A file of the release being published, as the manifest will name it.
struct Release_File
{
    QString source; // where the content is read from
    QString path;   // "/dir/name" relative to the installation root
    QString name;
    QString md5;
    QString sha256;
    qint64 size = 0;
    qint64 compressed_size = -1; // of <md5>.zst beside it, when it is worth fetching
    struct Patch
    {
        QString from; // the MD5 of the earlier file it applies to
        qint64 size = 0;
    };
    QVector<Patch> patches;
};

// The names of a file's lighter forms in its content folder.
inline QString compressed_name(const Release_File &f)
{
    return f.md5 + ".zst";
}

inline QString patch_name(const QString &from_md5)
{
    return from_md5 + ".patch";
}
