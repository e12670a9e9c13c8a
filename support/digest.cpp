#include "support/digest.h"

#include <QFile>

#include <openssl/evp.h>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {

// Large reads keep the digest at disk/hash speed; 10 KiB pieces cost about an eighth.
constexpr qint64 read_chunk = 1 << 20;

const EVP_MD *algorithm(Digest_Kind kind)
{
    return kind == Digest_Kind::Md5 ? EVP_md5() : EVP_sha256();
}

} // namespace

Digest_Stream::Digest_Stream(Digest_Kind kind) : ctx(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(ctx, algorithm(kind), nullptr);
}

Digest_Stream::~Digest_Stream()
{
    EVP_MD_CTX_free(ctx);
}

void Digest_Stream::add(const char *data, qint64 size)
{
    EVP_DigestUpdate(ctx, data, static_cast<size_t>(size));
}

QString Digest_Stream::hex()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex());
}

QString Digest_Stream::hex_so_far() const
{
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy && EVP_MD_CTX_copy_ex(copy, ctx) && EVP_DigestFinal_ex(copy, out, &length);
    EVP_MD_CTX_free(copy);
    return done ? QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex())
                : QString();
}

bool digest_file_into(const QString &path, std::initializer_list<Digest_Stream *> streams,
                      const std::atomic<bool> *stop)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
#ifdef Q_OS_LINUX
    posix_fadvise(file.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    QByteArray buffer(int(qBound<qint64>(1, file.size(), read_chunk)), Qt::Uninitialized);
    for (;;) {
        if (stop && stop->load())
            return false;
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got <= 0)
            break;
        for (Digest_Stream *stream : streams)
            stream->add(buffer.constData(), got);
    }
    return true;
}

QString file_digest_hex(const QString &path, Digest_Kind kind)
{
    Digest_Stream digest(kind);
    return digest_file_into(path, {&digest}) ? digest.hex() : QString();
}

bool file_md5_and_sha256(const QString &path, QString *md5, QString *sha256)
{
    Digest_Stream md5_stream(Digest_Kind::Md5);
    Digest_Stream sha256_stream(Digest_Kind::Sha256);
    if (!digest_file_into(path, {&md5_stream, &sha256_stream}))
        return false;
    *md5 = md5_stream.hex();
    *sha256 = sha256_stream.hex();
    return true;
}

QString bytes_digest_hex(const QByteArray &bytes, Digest_Kind kind)
{
    Digest_Stream digest(kind);
    digest.add(bytes.constData(), bytes.size());
    return digest.hex();
}

bool same_digest(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
