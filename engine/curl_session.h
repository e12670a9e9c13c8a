#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <curl/curl.h>

#include <functional>
#include <memory>

class QSocketNotifier;

// The connections every transfer of a run shares: one libcurl multi handle driven by this thread's
// Qt event loop (a socket notifier per socket libcurl watches, one timer for its time-outs). Kept-
// alive connections are reused by whichever transfer asks for the same server next.
//
// libcurl must not be called back into from its own callbacks, and transfers end, and are told
// so, only from here: after each call into libcurl, the transfers it finished and those cancelled
// meanwhile are handed their outcome, one after another.
class Curl_Session : public QObject
{
    Q_OBJECT

public:
    // Told once a handle's transfer has ended, with `code` (CURLE_OK once the response is
    // complete); the handle is no longer the session's then.
    using Ending = std::function<void(CURLcode code)>;

    explicit Curl_Session(QObject *parent = nullptr);
    ~Curl_Session() override;

    // At most this many connections to one server (by default six, as browsers keep).
    static constexpr int default_connections_per_server = 6;
    void set_connections_per_server(int connections);

    // A new easy handle with what every transfer shares: HTTP/1.1, the connection cache, the
    // certificates this process trusts, the proxy chosen for `url`.
    CURL *new_handle(const QUrl &url, char *error_buffer);
    // Starts `handle`; `ending` is told of its end. False when libcurl refuses it.
    bool add(CURL *handle, Ending ending);
    // Ends `handle` without telling anyone; safe at any time (a call into libcurl under way
    // finishes first).
    void remove(CURL *handle);
    // Ends `handle` as cancelled: its ending is told, with CURLE_ABORTED_BY_CALLBACK, once no call
    // into libcurl is under way (at once when none is).
    void cancel(CURL *handle);

private:
    struct Watch;
    static int on_socket(CURL *handle, curl_socket_t socket, int what, void *session, void *watch);
    static int on_timer(CURLM *multi, long timeout_ms, void *session);
    void act(curl_socket_t socket, int events);
    void settle();
    void end(CURL *handle, CURLcode code);
    QString proxy_for(const QUrl &url);

    CURLM *multi = nullptr;
    QTimer timeout;
    QHash<CURL *, Ending> endings;
    QVector<CURL *> cancelled;
    QVector<CURL *> waiting; // added while a call into libcurl was under way
    QVector<Watch *> watches;
    int depth = 0;                   // calls into libcurl under way on this thread
    QHash<QString, QString> proxies; // by scheme, host and port, as the proxy factory chose them
};
