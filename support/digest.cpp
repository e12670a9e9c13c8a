/*
 * Computes MD5 and SHA-256 digests of files and memory as lower-case hexadecimal text. A
 * Digest_Stream holds one of two OpenSSL contexts, and its methods branch on whether the MD5 one
 * is set. The file functions open a path once and push each piece through every stream given, so
 * two digests cost one read. Bytes go in through add(), and hex() comes last because it finalises
 * the context. An MD5 stream can also be written out and taken up again by a new one.
 */
#include "support/digest.h"

#include "support/no_follow.h"

#include <QFile>
#include <QtEndian>

// MD5 goes through OpenSSL's own MD5 functions, not EVP: an EVP context's state cannot be
// written down, and a resumed transfer needs that. They are the same code, only marked old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {

// Large reads keep the digest at disk/hash speed; 10 KiB pieces cost about an eighth.
constexpr qint64 read_chunk = 1 << 20;

// A saved MD5 state: the byte count (8 bytes), the four chaining words (4 bytes each), all little
// endian, then the bytes of the block not yet complete (the count modulo 64 of them).
constexpr int md5_state_head = 8 + 4 * 4;

} // namespace

Digest_Stream::Digest_Stream(Digest_Kind kind)
{
    if (kind == Digest_Kind::Md5) {
        md5 = new MD5_CTX;
        MD5_Init(md5);
    } else {
        ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    }
}

Digest_Stream::~Digest_Stream()
{
    // The context the kind did not call for is still null, which both calls accept.
    EVP_MD_CTX_free(ctx);
    delete md5;
}

void Digest_Stream::add(const char *data, qint64 size)
{
    if (md5)
        MD5_Update(md5, data, static_cast<size_t>(size));
    else
        EVP_DigestUpdate(ctx, data, static_cast<size_t>(size));
}

QString Digest_Stream::hex()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    if (md5) {
        MD5_Final(out, md5);
        return digest_text(out, MD5_DIGEST_LENGTH);
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    return digest_text(out, int(length));
}

QString Digest_Stream::hex_so_far() const
{
    // Finalising pads and alters a context, so it is done on a copy. MD5_CTX is a plain struct
    // that assignment copies, while the EVP context needs OpenSSL's own copy call, which can fail
    // and then gives a null text.
    if (md5) {
        MD5_CTX copy = *md5;
        unsigned char out[MD5_DIGEST_LENGTH];
        MD5_Final(out, &copy);
        return digest_text(out, MD5_DIGEST_LENGTH);
    }
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy && EVP_MD_CTX_copy_ex(copy, ctx) && EVP_DigestFinal_ex(copy, out, &length);
    EVP_MD_CTX_free(copy);
    return done ? digest_text(out, int(length)) : QString();
}

QByteArray Digest_Stream::saved_state() const
{
    if (!md5)
        return QByteArray();
    // OpenSSL counts bits in two 32-bit halves, and this turns them into bytes. After 100 bytes Nl
    // is 800 and Nh 0, so the count is 100, 36 bytes wait in the open block and the state takes 24
    // + 36 = 60 bytes.
    const quint64 count = (quint64(md5->Nh) << 29) | (quint64(md5->Nl) >> 3);
    QByteArray state(md5_state_head + int(count % MD5_CBLOCK), Qt::Uninitialized);
    uchar *out = reinterpret_cast<uchar *>(state.data());
    qToLittleEndian<quint64>(count, out);
    const quint32 words[4] = {md5->A, md5->B, md5->C, md5->D};
    for (int k = 0; k < 4; ++k)
        qToLittleEndian<quint32>(words[k], out + 8 + 4 * k);
    std::memcpy(out + md5_state_head, md5->data, count % MD5_CBLOCK);
    return state;
}

qint64 Digest_Stream::restore_state(const QByteArray &state)
{
    if (!md5 || state.size() < md5_state_head)
        return -1;
    const uchar *in = reinterpret_cast<const uchar *>(state.constData());
    const quint64 count = qFromLittleEndian<quint64>(in);
    // The length must match the count exactly, which keeps the copy below inside both buffers. The
    // upper bound keeps the bit count within 64 bits and the returned count positive. Both checks
    // come before the stream is touched.
    if (count > (quint64(1) << 60) || state.size() != md5_state_head + int(count % MD5_CBLOCK))
        return -1;
    MD5_Init(md5);
    md5->A = qFromLittleEndian<quint32>(in + 8);
    md5->B = qFromLittleEndian<quint32>(in + 12);
    md5->C = qFromLittleEndian<quint32>(in + 16);
    md5->D = qFromLittleEndian<quint32>(in + 20);
    md5->Nl = quint32(count << 3);
    md5->Nh = quint32(count >> 29);
    md5->num = unsigned(count % MD5_CBLOCK);
    std::memcpy(md5->data, in + md5_state_head, count % MD5_CBLOCK);
    return qint64(count);
}

bool digest_file_into(const QString &path, std::initializer_list<Digest_Stream *> streams,
                      const std::atomic<bool> *stop)
{
    QFile file(path);
    if (!open_regular_for_reading(file, QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
#ifdef Q_OS_LINUX
    posix_fadvise(file.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Sized to the file up to one chunk, and at least one byte, so that a file reporting size 0 is
    // still read until read() returns nothing.
    QByteArray buffer(int(qBound<qint64>(1, file.size(), read_chunk)), Qt::Uninitialized);
    for (;;) {
        // A stop leaves the streams holding part of the file, so their digests mean nothing after
        // a false return.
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
    // Both outputs keep their old values when the file cannot be opened.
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

QString digest_text(const unsigned char *digest, int length)
{
    // Written straight into the text: a pass asks for one for every entry it walks.
    static const char digits[] = "0123456789abcdef";
    // Every character is written below, two per byte, high half first: 0xaf becomes "af", and 16
    // bytes of MD5 become 32 characters.
    QString text(2 * length, Qt::Uninitialized);
    QChar *out = text.data();
    for (int i = 0; i < length; ++i) {
        *out++ = QLatin1Char(digits[digest[i] >> 4]);
        *out++ = QLatin1Char(digits[digest[i] & 0xf]);
    }
    return text;
}

bool same_digest(const QString &a, const QString &b)
{
    // Two empty texts also compare equal, so a null digest from a failed read matches another one.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
