#pragma once

#include "engine/transfer.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

// Every transfer of a run starts here: the pool owns the session (its connections are kept alive
// and reused by every transfer), the limits every transfer gets, and the count of the bytes that
// came over the network, taken once, as each transfer ends. A transfer is released once its end
// has been told to everyone who listens.
class Transfer_Pool : public QObject
{
    Q_OBJECT

public:
    explicit Transfer_Pool(QObject *parent = nullptr);
    ~Transfer_Pool() override;

    // Room for `transfers` at once: as many connections to one server (at least six).
    void set_parallel(int transfers);
    // The limits a transfer gets unless it is given others (its size above all).
    Transfer::Limits limits() const { return base; }
    void set_idle_timeout(int milliseconds) { base.idle_timeout_ms = milliseconds; }
    void set_speed_floor(qint64 bytes_per_s, int window_ms);

    // Starts fetching `source` into `sink`; null, with the reason in `error`, when it cannot start.
    Transfer *start(const QUrl &source, std::unique_ptr<Transfer_Sink> sink, const Transfer::Limits &limits,
                    QString *error);
    // Ends every transfer still running with `reason`.
    void abort_all(const QString &reason);
    qint64 bytes_received() const { return received; }

    // The lines a download writes: one per progress notification, then "<name> download finished!"
    // and the stored file's MD5, or "Download failed: <URL> (<reason>)". `shown_name` replaces the
    // URL's file name in the finish line.
    static void tell(Transfer *transfer, const std::function<void(const QString &)> &report,
                     const QString &shown_name = QString());
    // "downloaded <bytes> bytes <percent> %": the percentage as QString::number writes a double, so
    // an unknown total (-1) gives a negative number and a total of 0 gives nan or inf.
    static QString progress_line(qint64 received, qint64 total);

signals:
    // A transfer's response is over (its file may still be on its way in).
    void response_ended(Transfer *transfer);

private:
    Curl_Session *session;
    Transfer::Limits base;
    qint64 received = 0;
};
