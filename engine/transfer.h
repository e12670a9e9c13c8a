#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

// One download: it owns its reply and its target file and knows its own outcome. The body
// streams into a temporary file beside the target, which replaces the target only when the
// whole transfer has succeeded; a failed transfer leaves the old target as it was.
class Transfer : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int idle_timeout_ms = 30000; // no data for this long fails the transfer
        int max_redirects = 10;
        qint64 max_bytes = 0; // 0: no cap
    };

    Transfer(QNetworkAccessManager *manager, const QUrl &url, const QString &target_path,
             const Limits &limits, QObject *parent = nullptr);
    ~Transfer() override;

    // Opens the temporary file and sends the request; false (with error_text) when the target
    // cannot be written, in which case nothing is sent.
    bool start();

    // Moves what the reply has buffered into the file.
    void drain();
    // Ends the transfer as failed with `reason`; completed() follows.
    void abort(const QString &reason);

    QNetworkReply *reply() const { return network_reply; }
    QSaveFile *file() const { return target; }
    QUrl url() const { return source; }
    QString target_path() const { return path; }
    bool is_finished() const { return done; }
    bool succeeded() const { return done && failure.isEmpty(); }
    QString error_text() const { return failure; }
    qint64 bytes_written() const { return written; }
    // MD5 of the stored file, once the transfer has succeeded.
    QString stored_md5() const { return md5; }

signals:
    // Bytes received so far of `total` (-1 while unknown), after they have reached the file.
    void progress(qint64 received, qint64 total);
    // Emitted once the outcome is known and the target is committed or discarded.
    void completed();

private:
    void finish();
    void fail(const QString &reason);

    QNetworkAccessManager *manager;
    QUrl source;
    QString path;
    Limits limits;
    QSaveFile *target = nullptr;
    QNetworkReply *network_reply = nullptr;
    qint64 written = 0;
    bool done = false;
    QString failure;
    QString md5;
};
