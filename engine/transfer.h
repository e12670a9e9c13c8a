#pragma once

#include "engine/curl_session.h"
#include "engine/transfer_sink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <memory>
#include <thread>

// One download: it owns its request (a libcurl handle of the session's) and its sink (the target
// file) and knows its own outcome. By
// default the body streams into a temporary file beside the target, which replaces the target only
// when the whole transfer has succeeded; a failed transfer leaves the old target as it was. A
// Partial_Sink instead keeps what arrived, and a later transfer asks for the rest (a range guarded
// by If-Range). Only http and https are fetched, redirects included, and the file's MD5 and
// SHA-256 are taken as it is written.
class Transfer : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int idle_timeout_ms = 30000; // no data for this long fails the transfer
        int max_redirects = 10;
        qint64 max_bytes = 0; // 0: no cap
        // A transfer that receives less than `floor_bytes_per_s` on average over a whole
        // `floor_window_ms` fails (a trickle keeps the idle time-out from ever firing). 0: no floor.
        qint64 floor_bytes_per_s = 0;
        int floor_window_ms = 60000;
        // Validators of the copy already at the target: the server answers 304 when it is current,
        // and the copy is kept (unchanged()).
        QByteArray if_none_match;     // an ETag
        QByteArray if_modified_since; // a Last-Modified date, as the server sent it
    };

    Transfer(Curl_Session *session, const QUrl &url, const QString &target_path, const Limits &limits,
             QObject *parent = nullptr);
    Transfer(Curl_Session *session, const QUrl &url, std::unique_ptr<Transfer_Sink> sink,
             const Limits &limits, QObject *parent = nullptr);
    ~Transfer() override;

    // Opens the temporary file and sends the request; false (with error_text) when the address is
    // not http(s) or the target cannot be written, in which case nothing is sent.
    bool start();

    // Ends the transfer as failed with `reason`; completed() follows.
    void abort(const QString &reason);

    QUrl url() const { return source; }
    QString target_path() const { return sink->path(); }
    // Bytes of the file that an earlier try had left and this one continued.
    qint64 resumed_from() const { return resumed; }
    // The server answered the request for the rest of a partial file with an error (416: the
    // range is past its end): that file starts over.
    bool resume_was_refused() const { return resume_refused; }
    // The transfer failed on a full disk.
    bool disk_was_full() const { return sink->disk_was_full(); }
    bool is_finished() const { return done; }
    bool succeeded() const { return done && failure.isEmpty(); }
    QString error_text() const { return failure; }
    qint64 bytes_written() const { return sink->bytes_written(); }
    // Bytes that came over the network, error pages included.
    qint64 bytes_received() const { return received; }
    // Digests of the stored file, once the transfer has succeeded.
    QString stored_md5() const { return md5; }
    QString stored_sha256() const { return sha256; }
    // The server said the copy at the target is current (304); it was kept as it was.
    bool unchanged() const { return not_modified; }
    // The validators the server sent with the body (empty when none).
    QByteArray etag() const { return response_etag; }
    QByteArray last_modified() const { return response_last_modified; }
    // The last response's status (0 before one arrived) and its Content-Length (-1: not given).
    int status_code() const { return status; }
    qint64 content_length() const { return length; }

    static bool is_web_scheme(const QUrl &url);
    // How a line names the address `url` was parsed from: as a URL, or as `written` when it is no
    // valid URL (which has no text of its own).
    static QString shown_address(const QUrl &url, const QString &written);

signals:
    // Bytes received so far of `total` (-1 while unknown), after they have reached the file: at
    // most every 100 ms from the request on, and once more when the body is complete.
    void progress(qint64 received, qint64 total);
    // The response is complete (or the transfer failed); the file is yet to be committed.
    void response_ended();
    // Emitted once the outcome is known and the target is committed or discarded.
    void completed();

private:
    // The request for `current_url`, sent anew for each redirect followed.
    bool send();
    void transfer_ended(CURLcode code);
    void finish();
    void committed(const Result &outcome, const QString &md5_hex, const QString &sha256_hex);
    void fail(const QString &reason);
    bool follow_redirect();
    QString network_error(CURLcode code) const;
    void check_speed();
    void check_idle();
    void headers_arrived();
    void note_progress(bool final);
    void release_handle();
    static size_t on_header(char *data, size_t size, size_t count, void *transfer);
    static size_t on_body(char *data, size_t size, size_t count, void *transfer);
    size_t header_line(const QByteArray &line);
    size_t body(const char *data, size_t size);

    Curl_Session *session;
    QUrl source;
    QUrl current_url;
    std::unique_ptr<Transfer_Sink> sink;
    Limits limits;
    CURL *handle = nullptr;
    curl_slist *request_headers = nullptr;
    char curl_error[CURL_ERROR_SIZE] = {};
    int redirects = 0;
    // The response now arriving: its status line and the headers a transfer looks at.
    int status = 0;
    QString reason_phrase;
    qint64 length = -1;
    QByteArray location;
    QByteArray content_range;
    QByteArray header_etag;
    QByteArray header_last_modified;
    bool headers_complete = false;
    qint64 body_bytes = 0;       // of this response
    qint64 error_page_bytes = 0; // of answers with a failed status, read only to be dropped
    bool error_page_cut = false;
    bool redirect_cut = false;
    qint64 received = 0;
    qint64 resumed = 0;
    bool headers_seen = false;
    bool done = false;
    bool ended = false; // the response is over (the handle is the session's no more)
    bool not_modified = false;
    bool resume_refused = false;
    QByteArray response_etag;
    QByteArray response_last_modified;
    QString failure;
    QString md5;
    QString sha256;
    std::thread committing;       // a commit done beside the network (Transfer_Sink::commits_beside)
    bool committed_whole = false; // set by that commit, read once it has been joined
    QTimer speed_check;
    QElapsedTimer clock;
    QVector<QPair<qint64, qint64>> samples; // (milliseconds since start, bytes received)
    QTimer idle;                            // the idle time-out, checked against the last data
    QElapsedTimer last_data;
    QElapsedTimer progress_choke; // since the request, or the last progress told
};
