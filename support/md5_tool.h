#pragma once

#include <QString>

// MD5 digests of files and texts as 32 lower-case hexadecimal characters.
class Md5_Tool
{
public:
    QString file_md5(QString path);
    QString text_md5(QString text);
    bool check_file_md5(QString md5, QString path);
    bool check_text_md5(QString md5, QString text);
};
