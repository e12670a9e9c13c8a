#include "support/md5_tool.h"

#include "support/digest.h"

#include <QFile>

QString Md5_Tool::file_md5(QString path)
{
    if (!QFile::exists(path))
        return QStringLiteral("Wrong filepath");
    const QString digest = file_digest_hex(path);
    // A file that exists but cannot be read digests as empty input.
    return digest.isNull() ? bytes_digest_hex(QByteArray()) : digest;
}

QString Md5_Tool::text_md5(QString text)
{
    return bytes_digest_hex(text.toUtf8());
}

bool Md5_Tool::check_file_md5(QString md5, QString path)
{
    return file_md5(path) == md5;
}

bool Md5_Tool::check_text_md5(QString md5, QString text)
{
    return text_md5(text) == md5;
}
