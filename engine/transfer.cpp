#include "engine/transfer.h"
#include "engine/run_text.h"

#include "support/md5_tool.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslConfiguration>

namespace {

// Qt reads ahead no more than this; the rest waits in the socket, so memory stays bounded.
constexpr qint64 read_buffer_size = 1 << 20;

} // namespace

Transfer::Transfer(QNetworkAccessManager *manager, const QUrl &url, const QString &target_path,
                   const Limits &limits, QObject *parent)
    : QObject(parent), manager(manager), source(url), path(target_path), limits(limits)
{
}

Transfer::~Transfer()
{
    if (target && target->isOpen()) {
        target->cancelWriting();
        target->commit();
    }
}

bool Transfer::start()
{
    target = new QSaveFile(path, this);
    if (!target->open(QIODevice::WriteOnly)) {
        failure = target->errorString();
        done = true;
        return false;
    }

    QNetworkRequest request(source);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits.max_redirects);
    request.setTransferTimeout(limits.idle_timeout_ms);
    if (source.scheme().compare("https", Qt::CaseInsensitive) == 0) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setProtocol(QSsl::SecureProtocols);
        request.setSslConfiguration(tls);
    }

    network_reply = manager->get(request);
    network_reply->setParent(this);
    network_reply->setReadBufferSize(read_buffer_size);
    connect(network_reply, &QNetworkReply::readyRead, this, &Transfer::drain);
    connect(network_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        drain();
        if (!done)
            emit progress(received, total);
    });
    connect(network_reply, &QNetworkReply::finished, this, &Transfer::finish);
    return true;
}

void Transfer::drain()
{
    if (!network_reply || done)
        return;
    // Error pages are not stored: a failed status never reaches the file.
    const QVariant status = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        network_reply->readAll();
        return;
    }
    while (network_reply->bytesAvailable() > 0) {
        const QByteArray chunk = network_reply->read(read_buffer_size);
        if (target->write(chunk) != chunk.size()) {
            fail(target->errorString());
            return;
        }
        written += chunk.size();
        if (limits.max_bytes > 0 && written > limits.max_bytes) {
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
    if (network_reply && network_reply->isRunning())
        network_reply->abort(); // finish() follows from the reply's finished()
}

void Transfer::finish()
{
    if (done)
        return;
    drain();

    const QVariant status = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool is_http = source.scheme().startsWith("http", Qt::CaseInsensitive);
    const int code = status.toInt();
    const bool redirect = code >= 300 && code <= 399;
    if (!failure.isEmpty()) {
        // our own reason (write error, size cap) wins over the abort it caused
    } else if (status.isValid() && (code < 200 || code > 299) && !(redirect && network_reply->error())) {
        failure = Run_Text::tr("HTTP status %1 %2")
                      .arg(code)
                      .arg(network_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    } else if (network_reply->error() == QNetworkReply::OperationCanceledError) {
        failure = Run_Text::tr("no data arrived for %1 seconds").arg(limits.idle_timeout_ms / 1000.0);
    } else if (network_reply->error() != QNetworkReply::NoError) {
        failure = network_reply->errorString();
    } else if (is_http && !status.isValid()) {
        failure = Run_Text::tr("the server sent no HTTP response");
    } else {
        const QVariant length = network_reply->header(QNetworkRequest::ContentLengthHeader);
        const bool decoded = network_reply->hasRawHeader("Content-Encoding");
        if (length.isValid() && !decoded && written != length.toLongLong())
            failure =
                Run_Text::tr("the body ended after %1 of %2 bytes").arg(written).arg(length.toLongLong());
    }

    if (failure.isEmpty() && !target->commit())
        failure = target->errorString();
    if (failure.isEmpty())
        md5 = Md5_Tool().file_md5(path);
    if (!failure.isEmpty() && target->isOpen()) {
        target->cancelWriting();
        target->commit(); // discards the temporary file at once
    }
    done = true;
    emit completed();
}
