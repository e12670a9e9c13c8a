/*
 * Makes and checks Ed25519 signatures through OpenSSL and decides whether a downloaded manifest
 * may be used. Private keys travel as PEM, public keys and signatures as base64 of their raw
 * bytes. Signing and deriving a public key both parse the PEM through one helper that accepts no
 * other key type. check_manifest is the gate: the signature must hold before the serial and the
 * expiry date are looked at. OpenSSL objects live in unique_ptrs, so early returns free them.
 */
#include "engine/signature.h"
#include "engine/run_text.h"

#include "engine/manifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace signature {
namespace {

constexpr int key_size = 32;
constexpr int signature_size = 64;

struct Pkey_Free
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct Ctx_Free
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct Bio_Free
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Pkey_Free>;
using Ctx = std::unique_ptr<EVP_MD_CTX, Ctx_Free>;
using Bio = std::unique_ptr<BIO, Bio_Free>;

// Strict base64: the text must decode completely, with nothing but base64 characters.
bool decode_base64(const QByteArray &text, QByteArray *out)
{
    // Surrounding white space, such as the newline that ends a signature file, is trimmed first,
    // because the strict option would reject it.
    const auto result = QByteArray::fromBase64Encoding(
        text.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = result.decoded;
    return true;
}

} // namespace

namespace {
QString raw_public_base64(EVP_PKEY *key);
}

Key_Pair generate()
{
    Key_Pair pair;
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // A pair with both fields empty tells the caller that no key could be made.
    if (!key)
        return pair;
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out while bio is still alive.
    const long size = BIO_get_mem_data(bio.get(), &data);
    pair.private_pem = QByteArray(data, int(size));

    pair.public_base64 = raw_public_base64(key.get());
    // Wipes the BIO's copy of the private key, which must wait until the text has been copied. The
    // copy in the returned pair is the caller's to protect.
    OPENSSL_cleanse(data, size_t(size));
    return pair;
}

namespace {

QString raw_public_base64(EVP_PKEY *key)
{
    unsigned char raw[key_size];
    size_t raw_size = sizeof raw;
    // raw_size goes in as the room available and comes back as the bytes written. The 32 bytes
    // become 44 base64 characters.
    if (EVP_PKEY_get_raw_public_key(key, raw, &raw_size) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(raw), int(raw_size)).toBase64());
}

Pkey read_private(const QByteArray &private_pem)
{
    Bio bio(BIO_new_mem_buf(private_pem.constData(), private_pem.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // PEM can also hold other keys, such as RSA. Those are dropped here, so callers get an Ed25519
    // key or null.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

} // namespace

QString public_key_of(const QByteArray &private_pem)
{
    Pkey key = read_private(private_pem);
    return key ? raw_public_base64(key.get()) : QString();
}

Result sign(const QByteArray &private_pem, const QByteArray &message, QString *signature_base64)
{
    Pkey key = read_private(private_pem);
    if (!key)
        return Result::failure(Run_Text::tr("the key file does not hold an Ed25519 private key"));
    Ctx context(EVP_MD_CTX_new());
    unsigned char out[signature_size];
    size_t out_size = sizeof out;
    // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
    // into one call, with no update steps.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), out, &out_size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1)
        return Result::failure(Run_Text::tr("signing failed"));
    *signature_base64 = QString::fromLatin1(QByteArray(reinterpret_cast<char *>(out), int(out_size)).toBase64());
    return Result();
}

Result verify(const QStringList &public_keys_base64, const QByteArray &message,
               const QByteArray &signature_base64)
{
    QByteArray raw_signature;
    // Exactly 64 bytes must come out, which is 88 base64 characters with padding.
    if (!decode_base64(signature_base64, &raw_signature) || raw_signature.size() != signature_size)
        return Result::failure(Run_Text::tr("the signature is not a base64 Ed25519 signature"));

    // Tells two refusals apart: no usable key at all, and usable keys of which none matched. A
    // malformed entry is skipped, so the keys after it still get their turn.
    bool any_key = false;
    for (const QString &text : public_keys_base64) {
        QByteArray raw_key;
        if (!decode_base64(text.toLatin1(), &raw_key) || raw_key.size() != key_size)
            continue;
        Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char *>(raw_key.constData()),
                                             size_t(raw_key.size())));
        if (!key)
            continue;
        any_key = true;
        Ctx context(EVP_MD_CTX_new());
        // Just 1 means success; OpenSSL reports a mismatch or an error as 0 or a negative number,
        // so a plain truth test would be wrong.
        if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(
                context.get(), reinterpret_cast<const unsigned char *>(raw_signature.constData()),
                size_t(raw_signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                size_t(message.size())) == 1)
            return Result();
    }
    if (!any_key)
        return Result::failure(Run_Text::tr("no trusted public key is a valid Ed25519 key"));
    return Result::failure(Run_Text::tr("the signature does not match the web ini and the trusted keys"));
}

Result check_manifest(const QString &manifest_path, const QString &signature_path, const QStringList &trusted_keys,
                      qint64 installed_serial)
{
    QFile signature_file(signature_path);
    QFile manifest_file(manifest_path);
    if (!signature_file.open(QIODevice::ReadOnly) || !manifest_file.open(QIODevice::ReadOnly))
        return Result::failure(Run_Text::tr("The web ini is refused: its signature cannot be read."));
    // Ed25519 signs the message whole; the size cap of the manifest's download bounds it.
    const Result verified = verify(trusted_keys, manifest_file.readAll(), signature_file.read(4096));
    if (!verified)
        return Result::failure(Run_Text::tr("The web ini is refused: ") + verified.error());

    const Manifest manifest = Manifest::current_section(manifest_path);
    // Text that is not a number reads as 0. An equal serial passes, so the same manifest can be
    // used again: with 7 installed, 6 is refused while 7 and 8 go on.
    const qint64 serial = manifest.value("Current", "Serial").toLongLong();
    if (serial < installed_serial)
        return Result::failure(
            Run_Text::tr("The web ini is refused as a rollback: its serial %1 is lower than the installed %2.")
                .arg(serial)
                .arg(installed_serial));
    const QString expires_text = manifest.value("Current", "Expires");
    if (!expires_text.isEmpty()) {
        // A date that does not parse is refused like one that has passed, so a garbled value
        // cannot switch the limit off.
        const QDateTime expires = QDateTime::fromString(expires_text, Qt::ISODate);
        if (!expires.isValid() || expires < QDateTime::currentDateTimeUtc())
            return Result::failure(Run_Text::tr("The web ini is refused as stale: it expired at ") + expires_text);
    }
    return Result();
}

} // namespace signature
