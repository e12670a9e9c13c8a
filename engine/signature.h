#pragma once

#include "support/result.h"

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

// Signs `message` with the PEM private key: the base64 signature goes to `signature_base64`.
Result sign(const QByteArray &private_pem, const QByteArray &message, QString *signature_base64);

// Whether `signature_base64` is a valid signature of `message` by one of the public keys.
Result verify(const QStringList &public_keys_base64, const QByteArray &message, const QByteArray &signature_base64);

// Whether the downloaded manifest at `manifest_path` may be used: its signature (base64 text in
// `signature_path`) must be by one of `trusted_keys`, its Current/Serial must not be lower than
// `installed_serial` (no rollback), and its optional Current/Expires (UTC, ISO 8601) must not
// have passed. The refusal is a window line of its own.
Result check_manifest(const QString &manifest_path, const QString &signature_path, const QStringList &trusted_keys,
                      qint64 installed_serial);

} // namespace signature
