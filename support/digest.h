#pragma once

#include <QByteArray>
#include <QString>

enum class Digest_Kind
{
    Md5,
    Sha256
};

// Hex digest (lower case) of a file's content, read in pieces so memory stays bounded whatever
// the file's size. Returns a null QString when the file cannot be opened; a read error ends the
// digest early with the bytes read so far.
QString file_digest_hex(const QString &path, Digest_Kind kind = Digest_Kind::Md5);

// MD5 and SHA-256 of a file in one read; false when it cannot be opened.
bool file_md5_and_sha256(const QString &path, QString *md5, QString *sha256);

// Hex digest (lower case) of bytes held in memory.
QString bytes_digest_hex(const QByteArray &bytes, Digest_Kind kind = Digest_Kind::Md5);

// Digest texts are hexadecimal numbers: letter case carries no meaning.
bool same_digest(const QString &a, const QString &b);

// An incremental digest over OpenSSL's EVP interface.
class Digest_Stream
{
public:
    explicit Digest_Stream(Digest_Kind kind);
    ~Digest_Stream();
    Digest_Stream(const Digest_Stream &) = delete;
    Digest_Stream &operator=(const Digest_Stream &) = delete;

    void add(const char *data, qint64 size);
    QString hex(); // ends the stream

private:
    struct evp_md_ctx_st *ctx;
};
