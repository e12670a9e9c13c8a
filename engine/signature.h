#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Ed25519 signatures of manifests, over OpenSSL's EVP interface.
namespace signature {

struct Key_Pair
{
    QByteArray private_pem;
    QString public_base64;
};

// A new key pair; the private key as PEM (PKCS#8), the public key as base64 of its 32 raw bytes.
Key_Pair generate();

// The base64 public key of a PEM private key, or an empty string.
QString public_key_of(const QByteArray &private_pem);

// Base64 signature of `message` by the PEM private key, or an empty string with `error` set.
QString sign(const QByteArray &private_pem, const QByteArray &message, QString *error);

// Empty when `signature_base64` is a valid signature of `message` by one of the public keys;
// otherwise the reason.
QString verify(const QStringList &public_keys_base64, const QByteArray &message,
               const QByteArray &signature_base64);

// Why the downloaded manifest at `manifest_path` must not be used, or an empty string: its
// signature (base64 text in `signature_path`) must be by one of `trusted_keys`, its
// Current/Serial must not be lower than `installed_serial` (no rollback), and its optional
// Current/Expires (UTC, ISO 8601) must not have passed.
QString manifest_refusal(const QString &manifest_path, const QString &signature_path,
                         const QStringList &trusted_keys, qint64 installed_serial);

} // namespace signature
