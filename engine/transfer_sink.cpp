#include "engine/transfer_sink.h"

#include "engine/run_text.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStorageInfo>

Transfer_Sink::Transfer_Sink()
{
    reset_digests();
}

Transfer_Sink::~Transfer_Sink() = default;

void Transfer_Sink::reset_digests()
{
    md5_stream = std::make_unique<Digest_Stream>(Digest_Kind::Md5);
    sha256_stream = std::make_unique<Digest_Stream>(Digest_Kind::Sha256);
    written = 0;
}

void Transfer_Sink::digest(const char *data, qint64 size)
{
    md5_stream->add(data, size);
    sha256_stream->add(data, size);
    written += size;
}

bool Transfer_Sink::restart(QString *error)
{
    *error = Run_Text::tr("the server sent the whole file where only its rest was asked for");
    return false;
}

QString Transfer_Sink::write_failure(const QFileDevice &file) const
{
    const QStorageInfo storage(QFileInfo(target_path).absolutePath());
    if (storage.isValid() && storage.bytesAvailable() < (1 << 20))
        return Run_Text::tr("the disk is full: %1 bytes free on %2")
            .arg(storage.bytesAvailable())
            .arg(storage.rootPath());
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return Run_Text::tr("the file could not be written whole");
}

Atomic_Sink::Atomic_Sink(const QString &path)
{
    target_path = path;
}

Atomic_Sink::~Atomic_Sink()
{
    discard();
}

bool Atomic_Sink::open(QString *error)
{
    file = std::make_unique<QSaveFile>(target_path);
    if (file->open(QIODevice::WriteOnly))
        return true;
    *error = file->errorString();
    return false;
}

bool Atomic_Sink::write(const char *data, qint64 size, QString *error)
{
    if (file->write(data, size) != size) {
        *error = write_failure(*file);
        return false;
    }
    digest(data, size);
    return true;
}

bool Atomic_Sink::commit(QString *error)
{
    if (file->commit())
        return true;
    *error = write_failure(*file);
    return false;
}

void Atomic_Sink::discard()
{
    if (file && file->isOpen()) {
        file->cancelWriting();
        file->commit(); // removes the temporary file at once
    }
}

Partial_Sink::Partial_Sink(const QString &path, const QString &url) : url(url)
{
    target_path = path;
}

bool Partial_Sink::open(QString *error)
{
    file.setFileName(target_path);
    // What an earlier try left is continued only when it came from this address and its
    // validator is known: otherwise the server could not vouch that its rest fits.
    QFile kept_validators(validators_path(target_path));
    const QJsonObject earlier = kept_validators.open(QIODevice::ReadOnly)
                                    ? QJsonDocument::fromJson(kept_validators.read(64 * 1024)).object()
                                    : QJsonObject();
    const QByteArray validator = earlier.value("validator").toString().toLatin1();
    if (file.exists() && file.size() > 0 && earlier.value("url").toString() == url && !validator.isEmpty() &&
        file.open(QIODevice::ReadWrite)) {
        // The digests go over the whole file: the bytes already there first.
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 got; (got = file.read(block.data(), block.size())) > 0;)
            digest(block.constData(), got);
        kept = written;
        kept_validator = validator;
        return true;
    }
    QFile::remove(validators_path(target_path));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    *error = file.errorString();
    return false;
}

void Partial_Sink::keep_validator(const QByteArray &validator)
{
    if (validator.isEmpty()) {
        QFile::remove(validators_path(target_path));
        return;
    }
    QSaveFile out(validators_path(target_path));
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(QJsonObject{{"url", url}, {"validator", QString::fromLatin1(validator)}})
                      .toJson(QJsonDocument::Compact));
        out.commit();
    }
}

bool Partial_Sink::restart(QString *error)
{
    kept = 0;
    kept_validator.clear();
    reset_digests();
    if (file.resize(0) && file.seek(0))
        return true;
    *error = write_failure(file);
    return false;
}

bool Partial_Sink::write(const char *data, qint64 size, QString *error)
{
    if (file.write(data, size) != size) {
        *error = write_failure(file);
        return false;
    }
    digest(data, size);
    return true;
}

bool Partial_Sink::commit(QString *error)
{
    if (!file.flush()) {
        *error = write_failure(file);
        return false;
    }
    file.close();
    QFile::remove(validators_path(target_path));
    return true;
}

void Partial_Sink::discard()
{
    file.close();
    // Nothing worth resuming without a validator.
    if (!QFileInfo::exists(validators_path(target_path)))
        QFile::remove(target_path);
}
