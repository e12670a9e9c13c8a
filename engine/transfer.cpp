#include "engine/transfer.h"

#include "engine/atomic_sink.h"
#include "engine/run_text.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>

namespace {

// An error page is read only to keep the connection for the next request. Beyond this it is cut:
// a page without end would otherwise keep the transfer busy, and the run waiting, for good. A
// redirect's body is dropped the same way, and the redirect followed all the same.
constexpr qint64 error_page_max = 1 << 20;

// Progress is told at most this often from the request on, and once more at a body's end: a
// small file has one line.
constexpr int progress_interval_ms = 100;

// A text of Qt's network stack, as it named these failures: Qt's own translations carry it into a
// Chinese run. (Passed through a variable, so our translation files do not take it for ours.)
QString qt_http_text(const char *source)
{
    return QCoreApplication::translate("QHttp", source);
}

bool is_redirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 305 || code == 307 || code == 308;
}

bool is_success(int code)
{
    return code >= 200 && code <= 299;
}

// "Name: value" of a header line when it is `name` (case aside), else null.
QByteArray header_value(const QByteArray &line, const char *name)
{
    const int colon = line.indexOf(':');
    if (colon <= 0 || line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) != 0)
        return QByteArray();
    const QByteArray value = line.mid(colon + 1).trimmed();
    return value.isNull() ? QByteArray("") : value;
}

} // namespace

Transfer::Transfer(Curl_Session *session, const QUrl &url, const QString &target_path, const Limits &limits,
                   QObject *parent)
    : Transfer(session, url, std::make_unique<Atomic_Sink>(target_path), limits, parent)
{
}

Transfer::Transfer(Curl_Session *session, const QUrl &url, std::unique_ptr<Transfer_Sink> sink,
                   const Limits &limits, QObject *parent)
    : QObject(parent), session(session), source(url), current_url(url), sink(std::move(sink)), limits(limits)
{
}

Transfer::~Transfer()
{
    release_handle();
    curl_slist_free_all(request_headers);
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

    // Bodies as they are stored: nothing is inflated on the way, so what a server sends can never
    // grow in memory, and a server that encodes all the same is stored as sent (its bytes then
    // fail their digests).
    request_headers = curl_slist_append(request_headers, "Accept-Encoding: identity");
    if (!limits.if_none_match.isEmpty())
        request_headers =
            curl_slist_append(request_headers, ("If-None-Match: " + limits.if_none_match).constData());
    if (!limits.if_modified_since.isEmpty())
        request_headers = curl_slist_append(request_headers,
                                            ("If-Modified-Since: " + limits.if_modified_since).constData());
    // The rest of what an earlier try left, if the file is still the one it came from.
    if (sink->resume_from() > 0) {
        resumed = sink->resume_from();
        request_headers = curl_slist_append(
            request_headers, ("Range: bytes=" + QByteArray::number(resumed) + "-").constData());
        request_headers =
            curl_slist_append(request_headers, ("If-Range: " + sink->resume_validator()).constData());
    }
    if (!send()) {
        done = true;
        return false;
    }

    progress_choke.start();
    // No data for the idle time-out fails the transfer, whatever else (header lines, interim
    // answers) keeps coming.
    last_data.start();
    if (limits.idle_timeout_ms > 0) {
        idle.setSingleShot(true);
        connect(&idle, &QTimer::timeout, this, &Transfer::check_idle);
        idle.start(limits.idle_timeout_ms);
    }
    if (limits.floor_bytes_per_s > 0) {
        clock.start();
        samples.append({0, 0});
        connect(&speed_check, &QTimer::timeout, this, &Transfer::check_speed);
        speed_check.start(qBound(50, limits.floor_window_ms / 10, 1000));
    }
    return true;
}

bool Transfer::send()
{
    status = 0;
    reason_phrase.clear();
    length = -1;
    location.clear();
    content_range.clear();
    headers_complete = false;
    ended = false;
    handle = session->new_handle(current_url, curl_error);
    if (!handle) {
        failure = QString::fromUtf8(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_URL, current_url.toEncoded(QUrl::RemoveFragment).constData());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    if (!session->add(handle, [this](CURLcode code) { transfer_ended(code); })) {
        failure = QString::fromUtf8(curl_easy_strerror(CURLE_FAILED_INIT));
        release_handle();
        return false;
    }
    return true;
}

void Transfer::release_handle()
{
    if (!handle)
        return;
    session->remove(handle);
    curl_easy_cleanup(handle);
    handle = nullptr;
}

size_t Transfer::on_header(char *data, size_t size, size_t count, void *transfer)
{
    return static_cast<Transfer *>(transfer)->header_line(QByteArray::fromRawData(data, int(size * count)));
}

size_t Transfer::on_body(char *data, size_t size, size_t count, void *transfer)
{
    return static_cast<Transfer *>(transfer)->body(data, size * count);
}

size_t Transfer::header_line(const QByteArray &line)
{
    const size_t taken = size_t(line.size());
    if (done || !failure.isEmpty())
        return 0;
    if (line.startsWith("HTTP/")) {
        // A new response (after an interim 1xx, the final one): "HTTP/1.1 200 OK".
        const QList<QByteArray> parts = line.trimmed().split(' ');
        status = parts.size() > 1 ? parts[1].toInt() : 0;
        const int reason_at = line.indexOf(' ', line.indexOf(' ') + 1);
        reason_phrase = reason_at > 0 ? QString::fromLatin1(line.mid(reason_at + 1).trimmed()) : QString();
        length = -1;
        location.clear();
        content_range.clear();
        header_etag.clear();
        header_last_modified.clear();
        headers_complete = false;
        body_bytes = 0;
        return taken;
    }
    if (line.trimmed().isEmpty()) {
        if (status >= 100 && status <= 199)
            return taken; // an interim answer: the real one follows
        headers_complete = true;
        last_data.restart();
        if (!(is_redirect(status) && !location.isEmpty()))
            headers_arrived();
        return failure.isEmpty() ? taken : 0;
    }
    QByteArray value;
    if (!(value = header_value(line, "Content-Length")).isNull()) {
        bool number = false;
        const qint64 parsed = value.toLongLong(&number);
        length = number && parsed >= 0 ? parsed : -1;
    } else if (!(value = header_value(line, "Location")).isNull()) {
        location = value;
    } else if (!(value = header_value(line, "Content-Range")).isNull()) {
        content_range = value;
    } else if (!(value = header_value(line, "ETag")).isNull()) {
        header_etag = value;
    } else if (!(value = header_value(line, "Last-Modified")).isNull()) {
        header_last_modified = value;
    }
    return taken;
}

void Transfer::headers_arrived()
{
    if (done || headers_seen || !is_success(status))
        return;
    headers_seen = true;
    if (resumed > 0) {
        if (status == 206) {
            // Only the rest exactly where it was cut is usable.
            if (!content_range.startsWith("bytes " + QByteArray::number(resumed) + "-"))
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
    sink->keep_validator(
        !header_etag.isEmpty() && !header_etag.startsWith("W/") ? header_etag : header_last_modified, length);
}

size_t Transfer::body(const char *data, size_t size)
{
    if (done || !failure.isEmpty())
        return 0;
    if (is_redirect(status) && !location.isEmpty()) {
        // Dropped; the redirect is followed once it has ended, or at once when it will not end.
        error_page_bytes += qint64(size);
        if (error_page_bytes > error_page_max) {
            redirect_cut = true;
            return 0;
        }
        return size;
    }
    received += qint64(size);
    last_data.restart();
    if (!is_success(status)) {
        // Error pages are not stored: a failed status never reaches the file.
        body_bytes += qint64(size);
        error_page_bytes += qint64(size);
        if (error_page_bytes > error_page_max) {
            error_page_cut = true; // finish() tells the status, as for any failed status
            return 0;
        }
        note_progress(false);
        return size;
    }
    body_bytes += qint64(size);
    const Result written = sink->write(data, qint64(size));
    if (!written) {
        fail(written.error());
        return 0;
    }
    // The body is what is limited: a sink may write more (a compressed body decoded).
    if (limits.max_bytes > 0 && resumed + body_bytes > limits.max_bytes) {
        fail(Run_Text::tr("the file is larger than %1 bytes").arg(limits.max_bytes));
        return 0;
    }
    note_progress(false);
    return size;
}

void Transfer::note_progress(bool final)
{
    // A 304 brings no body: its progress is the kept copy's, told when it is known.
    if (done || status == 304)
        return;
    if (final) {
        emit progress(body_bytes, length >= 0 ? length : body_bytes);
        return;
    }
    if (progress_choke.elapsed() < progress_interval_ms)
        return;
    progress_choke.restart();
    emit progress(body_bytes, length);
}

void Transfer::check_idle()
{
    if (done || ended)
        return;
    const qint64 quiet = last_data.elapsed();
    if (quiet >= limits.idle_timeout_ms)
        fail(Run_Text::tr("no data arrived for %1 seconds").arg(limits.idle_timeout_ms / 1000.0));
    else
        idle.start(int(limits.idle_timeout_ms - quiet));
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

void Transfer::abort(const QString &reason)
{
    fail(reason);
}

void Transfer::fail(const QString &reason)
{
    if (failure.isEmpty())
        failure = reason;
    speed_check.stop();
    idle.stop();
    // The session tells the end (transfer_ended) once libcurl is not in the middle of a call.
    if (handle && !ended)
        session->cancel(handle);
}

void Transfer::transfer_ended(CURLcode code)
{
    ended = true;
    if (done || committing.joinable())
        return;
    const bool status_failed = status > 0 && headers_complete && !is_success(status);
    if (!failure.isEmpty()) {
        // our own reason stands
    } else if (is_redirect(status) && !location.isEmpty() && (code == CURLE_OK || redirect_cut)) {
        if (follow_redirect())
            return;
    } else if (code == CURLE_OK) {
        note_progress(true);
    } else if (!status_failed && !(code == CURLE_PARTIAL_FILE && length >= 0)) {
        // A failed status (its page cut or not) and a body cut short are told by finish().
        failure = network_error(code);
    }
    finish();
}

bool Transfer::follow_redirect()
{
    const QUrl next = current_url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
    if (!is_web_scheme(next)) {
        failure = Run_Text::tr("redirect to %1 refused: only http and https addresses are fetched")
                      .arg(next.toString());
        return false;
    }
    if (current_url.scheme().compare("https", Qt::CaseInsensitive) == 0 &&
        next.scheme().compare("https", Qt::CaseInsensitive) != 0) {
        failure = Run_Text::tr("insecure redirect to %1 refused").arg(next.toString());
        return false;
    }
    if (redirects >= limits.max_redirects) {
        failure = qt_http_text("Too many redirects");
        return false;
    }
    ++redirects;
    release_handle();
    current_url = next;
    error_page_bytes = 0;
    redirect_cut = false;
    return send();
}

QString Transfer::network_error(CURLcode code) const
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return qt_http_text("Host %1 not found").arg(current_url.host());
    case CURLE_COULDNT_CONNECT: {
        long os_error = 0;
        if (handle)
            curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
#ifdef Q_OS_WIN
        const bool refused = os_error == 10061; // WSAECONNREFUSED
#else
        const bool refused = os_error == ECONNREFUSED;
#endif
        if (refused)
            return qt_http_text("Connection refused");
        break;
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return qt_http_text("Connection closed");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Run_Text::tr("the server sent no HTTP response");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return qt_http_text("SSL handshake failed") + ": " +
               QString::fromUtf8(curl_error[0] ? curl_error : curl_easy_strerror(code));
    default:
        break;
    }
    return QString::fromUtf8(curl_error[0] ? curl_error : curl_easy_strerror(code));
}

void Transfer::finish()
{
    if (done || committing.joinable())
        return;
    speed_check.stop();
    idle.stop();

    const int code = status;
    const bool has_status = code > 0 && headers_complete;
    if (resumed > 0 && has_status && !is_success(code) && !is_redirect(code)) {
        resume_refused = true;
        sink->resume_refused();
    }
    const bool conditional = !limits.if_none_match.isEmpty() || !limits.if_modified_since.isEmpty();
    if (!failure.isEmpty()) {
        // our own reason (write error, size cap, refused redirect, speed floor, network) stands
    } else if (code == 304 && conditional) {
        not_modified = true;
    } else if (has_status && !is_success(code)) {
        failure = Run_Text::tr("HTTP status %1 %2").arg(code).arg(reason_phrase);
        if (resume_refused)
            failure = Run_Text::tr("the rest of the partial file was refused: %1").arg(failure);
    } else if (!has_status) {
        failure = Run_Text::tr("the server sent no HTTP response");
    } else if (length >= 0 && body_bytes != length) {
        failure = Run_Text::tr("the body ended after %1 of %2 bytes").arg(body_bytes).arg(length);
    }
    release_handle();

    if (not_modified) {
        // The copy at the target stays; its digests are those of its content.
        sink->discard();
        Digest_Stream kept_md5(Digest_Kind::Md5), kept_sha256(Digest_Kind::Sha256);
        const bool with_sha256 = sink->wants_sha256();
        if (with_sha256 ? digest_file_into(sink->path(), {&kept_md5, &kept_sha256})
                        : digest_file_into(sink->path(), {&kept_md5})) {
            md5 = kept_md5.hex();
            sha256 = with_sha256 ? kept_sha256.hex() : QString();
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
        emit response_ended();
        return;
    } else {
        const Result outcome = failure.isEmpty() ? sink->commit() : Result::failure(failure);
        committed(outcome, outcome ? sink->md5() : QString(), outcome ? sink->sha256() : QString());
        emit response_ended();
        return;
    }
    done = true;
    emit completed();
    emit response_ended();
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
        response_etag = header_etag;
        response_last_modified = header_last_modified;
    } else {
        sink->discard();
    }
    done = true;
    emit completed();
}
