#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <initializer_list>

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

class Digest_Stream;

// Feeds a file's content, in pieces, to every stream; false when it cannot be opened or when
// `stop` was raised (it is looked at between pieces, so a stop is heard within milliseconds).
bool digest_file_into(const QString &path, std::initializer_list<Digest_Stream *> streams,
                      const std::atomic<bool> *stop = nullptr);

// Hex digest (lower case) of bytes held in memory.
QString bytes_digest_hex(const QByteArray &bytes, Digest_Kind kind = Digest_Kind::Md5);

// The text of a digest's `length` bytes, lower-case hexadecimal.
QString digest_text(const unsigned char *digest, int length);

// Digest texts are hexadecimal numbers: letter case carries no meaning.
bool same_digest(const QString &a, const QString &b);

// An incremental digest over OpenSSL. An MD5 stream can write its state down and a later process
// can take it up again, so a long transfer cut short need not digest again what it kept.
class Digest_Stream
{
public:
    explicit Digest_Stream(Digest_Kind kind);
    ~Digest_Stream();
    Digest_Stream(const Digest_Stream &) = delete;
    Digest_Stream &operator=(const Digest_Stream &) = delete;

    void add(const char *data, qint64 size);
    QString hex();              // ends the stream
    QString hex_so_far() const; // the digest of what was added until now; the stream goes on

    // MD5 only: the state after what was added until now (it tells how many bytes that was).
    QByteArray saved_state() const;
    // MD5 only, on a new stream: goes on from a saved state. Returns the number of bytes the
    // state stands for, or -1 (the stream stays new) when `state` is not one.
    qint64 restore_state(const QByteArray &state);

private:
    struct evp_md_ctx_st *ctx = nullptr; // SHA-256
    struct MD5state_st *md5 = nullptr;   // MD5
};
