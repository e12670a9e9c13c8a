#include "engine/manifest_fetch.h"

#include "build_config.h"
#include "engine/atomic_sink.h"
#include "engine/manifest.h"
#include "engine/run_text.h"
#include "engine/signature.h"
#include "engine/transfer.h"
#include "engine/transfer_pool.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// An empty object stands for every failure: a file that cannot be opened, text that is not JSON,
// or JSON that is not an object. Callers then see missing keys, not an error.
QJsonObject read_small_json(const QString &path)
{
    QFile file(path);
    if (!open_no_follow(file, QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.read(64 * 1024)).object();
}

} // namespace

Manifest_Fetch::Manifest_Fetch(Transfer_Pool &pool, QObject *parent) : QObject(parent), pool(pool) {}

// It can fail before any transfer exists, and finished is then emitted from inside this call, so
// receivers must be connected beforehand.
void Manifest_Fetch::start(const Request &fetch)
{
    request = fetch;
    // One trailing slash is dropped because the joins below add their own: "cache/" and "cache"
    // both give "cache/<name>".
    const QString dir = request.dir.endsWith('/') ? request.dir.chopped(1) : request.dir;
    const QString file_name = Manifest::url_file_name(QUrl(request.url, QUrl::TolerantMode));
    if (file_name.isEmpty()) {
        finish(Outcome::Kind::Failed, Run_Text::tr("The URL names no file to store: %1").arg(request.url));
        return;
    }
    // The working area is the updater's: a link standing for its folder is not followed.
    make_own_dir(dir);
    if (!QDir(dir).exists()) {
        emit line(Run_Text::tr("Temp dir to get the downloaded files is not existing at: ") + dir + "/");
        finish(Outcome::Kind::Failed, QString(), true);
        return;
    }
    target = dir + "/" + file_name;
    request_copy(true);
}

void Manifest_Fetch::request_copy(bool with_validators)
{
    // The copy kept from the last check is asked for only if it changed since, and only while it
    // may still be the copy the server sent then: no larger than a download of it may be, and of
    // the size written down beside it. Whether it still has the digest written down there is
    // known once the server answers: a 304 digests the copy anyway, and a new body makes the
    // question moot, so the copy is not read twice, nor at all when it is replaced.
    Transfer::Limits limits = pool.limits();
    limits.max_bytes = UPDATER_MANIFEST_MAX_BYTES;
    vouched_md5.clear();
    const QJsonObject kept = with_validators ? read_small_json(target + ".validators") : QJsonObject();
    if (!kept.isEmpty() && kept.value("url").toString() == request.url &&
        path_kind(target) == Path_Kind::File) {
        // Sized only once it is known to be a file of its own, not a link.
        const qint64 kept_size = QFileInfo(target).size();
        const QString kept_md5 = kept.value("md5").toString();
        if (kept_size <= limits.max_bytes && kept_size == kept.value("size").toDouble(-1) &&
            kept_md5.size() == 32) {
            limits.if_none_match = kept.value("etag").toString().toLatin1();
            limits.if_modified_since = kept.value("last_modified").toString().toLatin1();
            vouched_md5 = kept_md5;
        }
    }
    QString error;
    const QUrl source(request.url, QUrl::TolerantMode);
    // Its MD5 is told and written down; nothing asks for its SHA-256 (the signature has its own).
    auto sink = std::make_unique<Atomic_Sink>(target);
    sink->skip_sha256();
    Transfer *transfer = pool.start(source, std::move(sink), limits, &error);
    if (!transfer) {
        const QString failure =
            Run_Text::tr("Download failed: %1 (%2)").arg(Transfer::shown_address(source, request.url), error);
        emit line(failure);
        finish(Outcome::Kind::Failed, failure, true);
        return;
    }
    // A 304 for a copy that is no longer the one vouched for is not the web ini's download: the
    // window tells only the download that replaces it.
    Transfer_Pool::tell(transfer, [this, transfer](const QString &text) {
        if (!stale_copy(transfer))
            emit line(text);
    });
    connect(transfer, &Transfer::completed, this, [this, transfer] { arrived(transfer); });
    emit transfer_started(transfer);
}

void Manifest_Fetch::arrived(Transfer *transfer)
{
    // The check stops on a failed download: no verdict on a stale or missing web ini.
    if (!transfer->succeeded()) {
        finish(
            Outcome::Kind::Failed,
            Run_Text::tr("Download failed: %1 (%2)").arg(transfer->url().toString(), transfer->error_text()),
            true);
        return;
    }
    const QString validators_path = target + ".validators";
    if (transfer->unchanged()) {
        if (stale_copy(transfer) && !refetching) {
            // The kept copy changed since it was written down: it is fetched again, whole.
            remove_no_follow(validators_path);
            emit note(Run_Text::tr("The kept copy of the web ini has changed; it is fetched again."));
            refetching = true;
            request_copy(false);
            return;
        }
        not_modified = true;
        emit note(Run_Text::tr("The web ini has not changed since it was last fetched."));
    } else if (!transfer->etag().isEmpty() || !transfer->last_modified().isEmpty()) {
        const QJsonObject kept{{"url", transfer->url().toString()},
                               {"etag", QString::fromLatin1(transfer->etag())},
                               {"last_modified", QString::fromLatin1(transfer->last_modified())},
                               {"md5", transfer->stored_md5()},
                               {"size", double(transfer->bytes_written())}};
        if (!write_whole_file(validators_path, QJsonDocument(kept).toJson(QJsonDocument::Compact)))
            remove_no_follow(validators_path);
    } else {
        remove_no_follow(validators_path);
    }
    if (!request.verify) {
        finish(Outcome::Kind::Fetched);
        return;
    }
    if (request.keys.isEmpty()) {
        emit note(Run_Text::tr(
            "The web ini is not signed: no public key is configured, so its origin is not checked."));
        finish(Outcome::Kind::Fetched);
        return;
    }
    // The signature's own transfer is not one of the window's lines: its verdict is.
    const QUrl source(request.url + ".sig", QUrl::TolerantMode);
    Transfer::Limits limits = pool.limits();
    limits.max_bytes = 4096;
    QString error;
    Transfer *signature = pool.start(source, std::make_unique<Atomic_Sink>(target + ".sig"), limits, &error);
    if (!signature) {
        finish(Outcome::Kind::Refused,
               Run_Text::tr("The web ini is refused: its signature cannot be downloaded."));
        return;
    }
    Transfer_Pool::tell(signature, [this](const QString &text) { emit note(text); });
    connect(signature, &Transfer::completed, this, [this, signature] { check_signature(signature); });
}

bool Manifest_Fetch::stale_copy(const Transfer *transfer) const
{
    // A 304 whose copy could not be read is a failed download, and told as one.
    return transfer->unchanged() && transfer->error_text().isEmpty() && transfer->stored_md5() != vouched_md5;
}

void Manifest_Fetch::check_signature(Transfer *signature)
{
    if (!signature->succeeded()) {
        finish(Outcome::Kind::Refused, Run_Text::tr("The web ini is refused: its signature is missing."));
        return;
    }
    const Result trusted =
        signature::check_manifest(target, signature->target_path(), request.keys, request.installed_serial);
    if (!trusted) {
        finish(Outcome::Kind::Refused, trusted.error());
        return;
    }
    emit line(Run_Text::tr("The web ini signature is valid."));
    finish(Outcome::Kind::Fetched);
}

void Manifest_Fetch::finish(Outcome::Kind kind, const QString &reason, bool told)
{
    Outcome outcome;
    outcome.kind = kind;
    outcome.reason = reason;
    // Set in arrived() before the signature is looked at, so a refused outcome can carry it as
    // well.
    outcome.not_modified = not_modified;
    outcome.told = told;
    emit finished(outcome);
}
