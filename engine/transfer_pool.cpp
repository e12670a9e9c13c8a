/*
 * Creates transfers as children of the pool, all on one shared session, and turns their signals
 * into byte counts, a pool-wide notice and report lines. A caller copies the base limits, adjusts
 * them and passes them to start(), which does not merge in the base itself. The returned transfer
 * stays the pool's to release, so listeners must connect before control returns to the event loop.
 */
#include "engine/transfer_pool.h"

#include "build_config.h"
#include "engine/run_text.h"

Transfer_Pool::Transfer_Pool(QObject *parent) : QObject(parent), session(new Curl_Session(this))
{
    base.idle_timeout_ms = UPDATER_TRANSFER_TIMEOUT_MS;
    base.max_redirects = UPDATER_MAX_REDIRECTS;
    base.floor_bytes_per_s = UPDATER_SPEED_FLOOR_BYTES_PER_S;
    base.floor_window_ms = UPDATER_SPEED_FLOOR_WINDOW_S * 1000;
}

void Transfer_Pool::set_speed_floor(qint64 bytes_per_s, int window_ms)
{
    // Reaches only limits copied from here later; a transfer keeps the copy it was built with.
    base.floor_bytes_per_s = bytes_per_s;
    base.floor_window_ms = window_ms;
}

Transfer_Pool::~Transfer_Pool()
{
    // Before the session they belong to.
    qDeleteAll(findChildren<Transfer *>(QString(), Qt::FindDirectChildrenOnly));
}

void Transfer_Pool::set_parallel(int transfers)
{
    session->set_connections_per_server(qMax(Curl_Session::default_connections_per_server, transfers));
}

Transfer *Transfer_Pool::start(const QUrl &source, std::unique_ptr<Transfer_Sink> sink,
                               const Transfer::Limits &limits, QString *error)
{
    auto *transfer = new Transfer(session, source, std::move(sink), limits, this);
    if (!transfer->start()) {
        *error = transfer->error_text();
        // The completed() handler is not connected yet, so a refused start has to be released here
        // and adds nothing to the count.
        transfer->deleteLater();
        return nullptr;
    }
    // Connected first: counted before anyone acts on the end, released after all have.
    connect(transfer, &Transfer::completed, this, [this, transfer] {
        received += transfer->bytes_received();
        transfer->deleteLater();
    });
    connect(transfer, &Transfer::response_ended, this, [this, transfer] { emit response_ended(transfer); });
    return transfer;
}

void Transfer_Pool::abort_all(const QString &reason)
{
    // A finished transfer stays a child until its deferred deletion runs, hence the check.
    for (Transfer *transfer : findChildren<Transfer *>(QString(), Qt::FindDirectChildrenOnly))
        if (!transfer->is_finished())
            transfer->abort(reason);
}

QString Transfer_Pool::progress_line(qint64 received, qint64 total)
{
    // Dividing as doubles keeps a zero total from trapping; 512 of 2048 gives "downloaded 512
    // bytes 25 %".
    const double percent = double(received) / double(total) * 100.0;
    return "downloaded " + QString::number(received) + " bytes " + QString::number(percent, 'g', 6) + " %";
}

void Transfer_Pool::tell(Transfer *transfer, const std::function<void(const QString &)> &report,
                         const QString &shown_name)
{
    // The lambdas hold their own copy of `report`, but whatever it refers to must outlive the
    // transfer.
    QObject::connect(transfer, &Transfer::progress, transfer,
                     [report](qint64 received, qint64 total) { report(progress_line(received, total)); });
    QObject::connect(transfer, &Transfer::completed, transfer, [transfer, report, shown_name] {
        if (transfer->succeeded()) {
            report((shown_name.isEmpty() ? transfer->url().fileName(QUrl::FullyDecoded) : shown_name) +
                   " download finished!");
            report(transfer->stored_md5());
        } else {
            report(Run_Text::tr("Download failed: %1 (%2)")
                       .arg(transfer->url().toString(), transfer->error_text()));
        }
    });
}
