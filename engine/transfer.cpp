#include "engine/transfer.h"

#include "engine/atomic_sink.h"
#include "engine/run_text.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <vector>

namespace {

// Qt reads ahead no more than this; the rest waits in the socket, so memory stays bounded.
constexpr qint64 read_buffer_size = 1 << 20;

// An error page is read only to keep the connection for the next request. Beyond this it is cut:
// a page without end would otherwise keep the transfer busy, and the run waiting, for good.
constexpr qint64 error_page_max = 1 << 20;

// A body passes through here on its way to its sink, which copies what it keeps. One buffer
// serves every transfer of the thread: a block allocated per read cost more than the copy. It takes
// all that Qt may hold, so a sink is handed what arrived in one piece.
char *drain_buffer()
{
    static thread_local std::vector<char> buffer(read_buffer_size);
    return buffer.data();
}

} // namespace

Transfer::Transfer(QNetworkAccessManager *manager, const QUrl &url, const QString &target_path,
                   const Limits &limits, QObject *parent)
    : Transfer(manager, url, std::make_unique<Atomic_Sink>(target_path), limits, parent)
{
}

Transfer::Transfer(QNetworkAccessManager *manager, const QUrl &url, std::unique_ptr<Transfer_Sink> sink,
                   const Limits &limits, QObject *parent)
    : QObject(parent), manager(manager), source(url), current_url(url), sink(std::move(sink)), limits(limits)
{
}

Transfer::~Transfer()
{
    // A commit under way ends first; what it would hand back goes with this object. A body it
    // committed whole stays, as that of a transfer that had ended would.
    if (committing.joinable())
        committing.join();
    if (!done && !committed_whole)
        sink->discard();
}

bool Transfer::is_web_scheme(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https";
}

QString Transfer::shown_address(const QUrl &url, const QString &written)
{
    return url.isValid() ? url.toString() : written;
}

bool Transfer::start()
{
    if (!source.isValid()) {
        failure = Run_Text::tr("the address is not a valid URL");
        done = true;
        return false;
    }
    if (!is_web_scheme(source)) {
        failure = Run_Text::tr("only http and https addresses are fetched");
        done = true;
        return false;
    }
    const Result opened = sink->open();
    if (!opened) {
        failure = opened.error();
        done = true;
        return false;
    }

    QNetworkRequest request(source);
    // Qt follows a redirect only to http(s), and never from https down to http; every hop is
    // looked at once more as it is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits.max_redirects);
    // HTTP/1.1 only, under Qt 5 and Qt 6 alike (Qt 6 offers HTTP/2 by default): over HTTP/2 Qt
    // applies no read-buffer limit, and a fast server fills memory with the body faster than it
    // reaches the disk (a 1 GiB file peaked at a quarter of a gigabyte).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(limits.idle_timeout_ms);
    // Bodies as they are stored. Qt would offer gzip and inflate what it read from the socket in
    // one go, whatever it grows to: a 1 MB answer of compressed zeros took a gigabyte of memory
    // before any limit here could see it. A server that encodes all the same is stored as sent,
    // and its bytes then fail their digests.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!limits.if_none_match.isEmpty())
        request.setRawHeader("If-None-Match", limits.if_none_match);
    if (!limits.if_modified_since.isEmpty())
        request.setRawHeader("If-Modified-Since", limits.if_modified_since);
    // The rest of what an earlier try left, if the file is still the one it came from.
    if (sink->resume_from() > 0) {
        resumed = sink->resume_from();
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumed) + "-");
        request.setRawHeader("If-Range", sink->resume_validator());
    }
    if (source.scheme().compare("https", Qt::CaseInsensitive) == 0) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setProtocol(QSsl::SecureProtocols);
        request.setSslConfiguration(tls);
    }

    network_reply = manager->get(request);
    network_reply->setParent(this);
    network_reply->setReadBufferSize(read_buffer_size);
    connect(network_reply, &QNetworkReply::readyRead, this, &Transfer::drain);
    connect(network_reply, &QNetworkReply::downloadProgress, this, [this](qint64 bytes, qint64 total) {
        drain();
        // A 304 brings no body: its progress is the kept copy's, told when it is known.
        if (!done && network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 304)
            emit progress(bytes, total);
    });
    connect(network_reply, &QNetworkReply::redirected, this, &Transfer::check_redirect);
    connect(network_reply, &QNetworkReply::metaDataChanged, this, &Transfer::headers_arrived);
    connect(network_reply, &QNetworkReply::finished, this, &Transfer::finish);
    if (limits.floor_bytes_per_s > 0) {
        clock.start();
        samples.append({0, 0});
        connect(&speed_check, &QTimer::timeout, this, &Transfer::check_speed);
        speed_check.start(qBound(50, limits.floor_window_ms / 10, 1000));
    }
    return true;
}

void Transfer::check_redirect(const QUrl &next)
{
    if (!is_web_scheme(next)) {
        fail(Run_Text::tr("redirect to %1 refused: only http and https addresses are fetched")
                 .arg(next.toString()));
        return;
    }
    if (current_url.scheme().compare("https", Qt::CaseInsensitive) == 0 &&
        next.scheme().compare("https", Qt::CaseInsensitive) != 0) {
        fail(Run_Text::tr("insecure redirect to %1 refused").arg(next.toString()));
        return;
    }
    current_url = next;
}

void Transfer::check_speed()
{
    const qint64 now = clock.elapsed();
    samples.append({now, received});
    // The oldest sample that still covers a whole window.
    int from = -1;
    while (from + 1 < samples.size() && samples[from + 1].first <= now - limits.floor_window_ms)
        ++from;
    if (from < 0)
        return;
    samples.remove(0, from);
    const qint64 span_ms = now - samples.first().first;
    if ((received - samples.first().second) * 1000 < limits.floor_bytes_per_s * span_ms)
        fail(Run_Text::tr("slower than %1 bytes per second for %2 seconds")
                 .arg(limits.floor_bytes_per_s)
                 .arg(limits.floor_window_ms / 1000.0));
}

void Transfer::headers_arrived()
{
    const int code = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (done || headers_seen || code < 200 || code > 299)
        return;
    headers_seen = true;
    if (resumed > 0) {
        if (code == 206) {
            // Only the rest exactly where it was cut is usable.
            const QByteArray range = network_reply->rawHeader("Content-Range");
            if (!range.startsWith("bytes " + QByteArray::number(resumed) + "-"))
                fail(Run_Text::tr("the server sent another part of the file than the one asked for"));
            return;
        }
        // A whole body (the server ignores ranges, or the file changed): it starts again.
        resumed = 0;
        const Result restarted = sink->restart();
        if (!restarted) {
            fail(restarted.error());
            return;
        }
    }
    // A strong ETag names these exact bytes; else the modification date does.
    const QByteArray etag = network_reply->rawHeader("ETag");
    const QVariant length = network_reply->header(QNetworkRequest::ContentLengthHeader);
    sink->keep_validator(
        !etag.isEmpty() && !etag.startsWith("W/") ? etag : network_reply->rawHeader("Last-Modified"),
        length.isValid() ? length.toLongLong() : -1);
}

void Transfer::drain()
{
    if (!network_reply || done || committing.joinable())
        return;
    // Error pages are not stored: a failed status never reaches the file.
    const QVariant status = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        const qint64 size = network_reply->readAll().size();
        received += size;
        error_page_bytes += size;
        if (error_page_bytes > error_page_max && network_reply->isRunning()) {
            error_page_cut = true;
            network_reply->abort(); // finish() tells the status, as for any failed status
        }
        return;
    }
    headers_arrived();
    while (network_reply->bytesAvailable() > 0 && !done) {
        char *const chunk = drain_buffer();
        const qint64 size = network_reply->read(chunk, read_buffer_size);
        if (size <= 0)
            break;
        received += size;
        body_bytes += size;
        const Result written = sink->write(chunk, size);
        if (!written) {
            fail(written.error());
            return;
        }
        // The body is what is limited: a sink may write more (a compressed body decoded).
        if (limits.max_bytes > 0 && resumed + body_bytes > limits.max_bytes) {
            fail(Run_Text::tr("the file is larger than %1 bytes").arg(limits.max_bytes));
            return;
        }
    }
}

void Transfer::abort(const QString &reason)
{
    fail(reason);
}

void Transfer::fail(const QString &reason)
{
    if (failure.isEmpty())
        failure = reason;
    speed_check.stop();
    if (network_reply && network_reply->isRunning())
        network_reply->abort(); // finish() follows from the reply's finished()
}

void Transfer::finish()
{
    if (done || committing.joinable())
        return;
    speed_check.stop();
    drain();

    const QVariant status = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.toInt();
    const bool redirect = code >= 300 && code <= 399;
    if (resumed > 0 && status.isValid() && (code < 200 || code > 299) && !redirect) {
        resume_refused = true;
        sink->resume_refused();
    }
    const bool conditional = !limits.if_none_match.isEmpty() || !limits.if_modified_since.isEmpty();
    if (!failure.isEmpty()) {
        // our own reason (write error, size cap, refused redirect, speed floor) wins over the abort
    } else if (code == 304 && conditional && network_reply->error() == QNetworkReply::NoError) {
        not_modified = true;
    } else if (status.isValid() && (code < 200 || code > 299) &&
               (error_page_cut || !(redirect && network_reply->error()))) {
        failure = Run_Text::tr("HTTP status %1 %2")
                      .arg(code)
                      .arg(network_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        if (resume_refused)
            failure = Run_Text::tr("the rest of the partial file was refused: %1").arg(failure);
    } else if (network_reply->error() == QNetworkReply::OperationCanceledError) {
        failure = Run_Text::tr("no data arrived for %1 seconds").arg(limits.idle_timeout_ms / 1000.0);
    } else if (network_reply->error() != QNetworkReply::NoError) {
        failure = network_reply->errorString();
    } else if (!status.isValid()) {
        failure = Run_Text::tr("the server sent no HTTP response");
    } else {
        const QVariant length = network_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && body_bytes != length.toLongLong())
            failure =
                Run_Text::tr("the body ended after %1 of %2 bytes").arg(body_bytes).arg(length.toLongLong());
    }

    if (not_modified) {
        // The copy at the target stays; its digests are those of its content.
        sink->discard();
        Digest_Stream kept_md5(Digest_Kind::Md5), kept_sha256(Digest_Kind::Sha256);
        if (digest_file_into(sink->path(), {&kept_md5, &kept_sha256})) {
            md5 = kept_md5.hex();
            sha256 = kept_sha256.hex();
            // The copy is what a whole download would have brought: it is reported as one.
            const qint64 size = QFileInfo(sink->path()).size();
            emit progress(size, size);
        } else {
            failure = Run_Text::tr("the kept copy %1 cannot be read").arg(sink->path());
        }
    } else if (failure.isEmpty() && sink->commits_beside()) {
        // The other transfers go on meanwhile; the outcome comes back to this thread.
        committing = std::thread([this] {
            const Result outcome = sink->commit();
            committed_whole = outcome.ok();
            const QString md5_hex = outcome ? sink->md5() : QString();
            const QString sha256_hex = outcome ? sink->sha256() : QString();
            QMetaObject::invokeMethod(
                this, [this, outcome, md5_hex, sha256_hex] { committed(outcome, md5_hex, sha256_hex); },
                Qt::QueuedConnection);
        });
        return;
    } else {
        const Result outcome = failure.isEmpty() ? sink->commit() : Result::failure(failure);
        committed(outcome, outcome ? sink->md5() : QString(), outcome ? sink->sha256() : QString());
        return;
    }
    done = true;
    emit completed();
}

void Transfer::committed(const Result &outcome, const QString &md5_hex, const QString &sha256_hex)
{
    if (committing.joinable())
        committing.join();
    // A body committed whole is the transfer's outcome, even if it was stopped meanwhile.
    failure = outcome.error();
    if (outcome) {
        md5 = md5_hex;
        sha256 = sha256_hex;
        response_etag = network_reply->rawHeader("ETag");
        response_last_modified = network_reply->rawHeader("Last-Modified");
    } else {
        sink->discard();
    }
    done = true;
    emit completed();
}
