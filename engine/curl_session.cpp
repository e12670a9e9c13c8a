#include "engine/curl_session.h"

#include <QNetworkProxyFactory>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace {

// What libcurl reads from a socket at most per call, and hands a transfer in one piece. Larger
// than its 16 KB default: fewer calls and fewer wake-ups per megabyte.
constexpr long receive_buffer = 256 * 1024;

// The certificates the application added to Qt's default configuration (a vendor's own CA, or a
// test's) are trusted beside the system's, as Qt itself trusts them.
CURLcode trust_qt_certificates(CURL *, void *ssl_ctx, void *)
{
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx));
    for (const QSslCertificate &certificate : QSslConfiguration::defaultConfiguration().caCertificates()) {
        const QByteArray der = certificate.toDer();
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
        if (X509 *x509 = d2i_X509(nullptr, &bytes, der.size())) {
            X509_STORE_add_cert(store, x509); // one already there is no error worth telling
            X509_free(x509);
        }
    }
    ERR_clear_error();
    return CURLE_OK;
}

} // namespace

struct Curl_Session::Watch
{
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

Curl_Session::Curl_Session(QObject *parent) : QObject(parent)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Curl_Session::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Curl_Session::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    set_connections_per_server(default_connections_per_server);
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

Curl_Session::~Curl_Session()
{
    // Transfers still here are their owners' to free; the session only lets go of them.
    for (CURL *handle : endings.keys())
        curl_multi_remove_handle(multi, handle);
    endings.clear();
    curl_multi_cleanup(multi);
    for (Watch *watch : watches) // those of sockets libcurl closed without a word
        delete watch;
}

void Curl_Session::set_connections_per_server(int connections)
{
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(connections));
    // Idle connections kept for reuse: those of a few servers (the manifest's, the files').
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(connections * 4));
}

CURL *Curl_Session::new_handle(const QUrl &url, char *error_buffer)
{
    CURL *handle = curl_easy_init();
    if (!handle)
        return nullptr;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only: each transfer then has its connection's flow control to itself, so a fast
    // server cannot get ahead of the disk by more than the socket buffers hold.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receive_buffer);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Mozilla/5.0");
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &trust_qt_certificates);
#ifdef Q_OS_WIN
    // The system's certificate store, as Qt uses it on Windows.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    const QString proxy = proxy_for(url);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.toUtf8().constData()); // "" (no proxy) ignores *_proxy
    return handle;
}

QString Curl_Session::proxy_for(const QUrl &url)
{
    // The application's proxy factory decides, as it did for Qt's own transfers (the system's
    // settings in the program: environment variables on Linux, the Internet settings on Windows).
    const QString key = url.scheme().toLower() + "://" + url.host() + ":" + QString::number(url.port(-1));
    const auto known = proxies.constFind(key);
    if (known != proxies.constEnd())
        return *known;
    QString chosen;
    const QList<QNetworkProxy> offered = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : offered) {
        QString scheme;
        if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy)
            scheme = "http";
        else if (proxy.type() == QNetworkProxy::Socks5Proxy)
            scheme = "socks5h";
        else if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy)
            break;
        if (scheme.isEmpty())
            continue;
        QUrl address;
        address.setScheme(scheme);
        address.setHost(proxy.hostName());
        address.setPort(proxy.port());
        address.setUserName(proxy.user());
        address.setPassword(proxy.password());
        chosen = address.toString(QUrl::FullyEncoded);
        break;
    }
    proxies.insert(key, chosen);
    return chosen;
}

bool Curl_Session::add(CURL *handle, Ending ending)
{
    if (depth > 0) {
        // libcurl takes no new handle from inside its callbacks: it starts once the call returns.
        waiting.append(handle);
    } else if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        return false;
    }
    endings.insert(handle, std::move(ending));
    return true;
}

void Curl_Session::remove(CURL *handle)
{
    cancelled.removeAll(handle);
    if (waiting.removeAll(handle) > 0) {
        endings.remove(handle);
        return;
    }
    if (endings.remove(handle) > 0)
        curl_multi_remove_handle(multi, handle);
}

void Curl_Session::cancel(CURL *handle)
{
    if (!endings.contains(handle) || cancelled.contains(handle))
        return;
    cancelled.append(handle);
    settle();
}

void Curl_Session::end(CURL *handle, CURLcode code)
{
    const Ending ending = endings.take(handle);
    cancelled.removeAll(handle);
    if (waiting.removeAll(handle) == 0)
        curl_multi_remove_handle(multi, handle);
    if (ending)
        ending(code);
}

void Curl_Session::act(curl_socket_t socket, int events)
{
    int running = 0;
    ++depth;
    curl_multi_socket_action(multi, socket, events, &running);
    --depth;
    settle();
}

void Curl_Session::settle()
{
    if (depth > 0)
        return; // once the call under way has returned
    while (!waiting.isEmpty()) {
        CURL *handle = waiting.takeFirst();
        if (curl_multi_add_handle(multi, handle) != CURLM_OK)
            end(handle, CURLE_FAILED_INIT);
    }
    // One at a time: a transfer told of its end may start, cancel or remove others.
    while (!cancelled.isEmpty())
        end(cancelled.takeFirst(), CURLE_ABORTED_BY_CALLBACK);
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE)
            end(message->easy_handle, message->data.result);
        while (!cancelled.isEmpty())
            end(cancelled.takeFirst(), CURLE_ABORTED_BY_CALLBACK);
    }
}

int Curl_Session::on_socket(CURL *, curl_socket_t socket, int what, void *session_pointer,
                            void *watch_pointer)
{
    auto *session = static_cast<Curl_Session *>(session_pointer);
    auto *watch = static_cast<Watch *>(watch_pointer);
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            // It may be the notifier now telling its event: it goes once that is done.
            for (auto *notifier : {watch->read.release(), watch->write.release()}) {
                if (notifier) {
                    notifier->setEnabled(false);
                    notifier->deleteLater();
                }
            }
            session->watches.removeOne(watch);
            delete watch;
            curl_multi_assign(session->multi, socket, nullptr);
        }
        return 0;
    }
    if (!watch) {
        watch = new Watch;
        session->watches.append(watch);
        watch->read = std::make_unique<QSocketNotifier>(qintptr(socket), QSocketNotifier::Read);
        watch->write = std::make_unique<QSocketNotifier>(qintptr(socket), QSocketNotifier::Write);
        QObject::connect(watch->read.get(), &QSocketNotifier::activated, session,
                         [session, socket] { session->act(socket, CURL_CSELECT_IN); });
        QObject::connect(watch->write.get(), &QSocketNotifier::activated, session,
                         [session, socket] { session->act(socket, CURL_CSELECT_OUT); });
        curl_multi_assign(session->multi, socket, watch);
    }
    watch->read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    watch->write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
}

int Curl_Session::on_timer(CURLM *, long timeout_ms, void *session_pointer)
{
    auto *session = static_cast<Curl_Session *>(session_pointer);
    if (timeout_ms < 0)
        session->timeout.stop();
    else
        session->timeout.start(int(timeout_ms));
    return 0;
}
