// Downloads of the update dialog: the Download button, the web ini and the files of a pass.

#include "dialog/update_dialog.h"

#include "build_config.h"
#include "engine/transfer.h"
#include "ui_update_dialog.h"

#include <QDir>
#include <QNetworkReply>
#include <QSaveFile>

namespace {

bool has_web_scheme(const QString &url)
{
    const QString head = url.left(5).toLower();
    return head == "http:" || head == "https";
}

// Percent of a / b truncated toward zero, or -1 when it does not fit a 0..100 bar.
int bar_value(double percent)
{
    // Written as a negated range test so that NaN, which fails both comparisons, also gives -1: 0
    // of 0 bytes ends here, as does 500 of -1. 99.9 passes and becomes 99.
    if (!(percent >= 0.0 && percent <= 100.0))
        return -1;
    return int(percent);
}

} // namespace

void Update_Dialog::download(QString url, QString toDir)
{
    download(url, toDir, false);
}

void Update_Dialog::download()
{
    download(ui->lineEdit->text(), download_dir);
}

// The flag has no effect: every value takes the same path as the two-argument call.
void Update_Dialog::download(QString url, QString toDir, bool isEmit)
{
    Q_UNUSED(isEmit)
    if (!has_web_scheme(url)) {
        tips(tr("Unvalid url style! (should be http or https)"));
        return;
    }
    start_transfer(url, toDir, Variant::Plain);
}

void Update_Dialog::download(QString url, QString toDir, int code)
{
    tips();
    tips("[Download-Ini]");
    if (!has_web_scheme(url)) {
        tips(tr("Unvalid url style! (should be http or https)"));
        return;
    }
    // The code is stored only once the transfer has started; emit_signal reads it when the reply
    // finishes. After a refused start the former code stays.
    if (start_transfer(url, toDir, Variant::Code))
        signal_code = code;
}

void Update_Dialog::download(QString url, QString toDir, int tast_number, int total)
{
    // Both numbers are set before the start because emit_task_finish works from them. If nothing
    // starts, no finished signal will carry the pass on, so it is stopped here.
    task_number = tast_number;
    task_total = total;
    if (!start_transfer(url, toDir, Variant::Pass_File))
        stop_pass(tr("Download file ") + QString::number(tast_number) + tr(" could not be started."));
}

// Null means nothing was started and no slot was connected, so callers use the pointer as their
// success test. The variant decides the size limit, some of the messages and which slot follows
// show_finished.
Transfer *Update_Dialog::start_transfer(const QString &url, const QString &toDir, Variant variant)
{
    const QUrl source(url, QUrl::TolerantMode);
    last_download_dir = toDir;
    const QString dir = toDir.endsWith('/') ? toDir : toDir + "/";

    const QString file_name = Transfer::target_name(source);
    if (file_name.isEmpty()) {
        tips(tr("The URL names no file to store: ") + url);
        return nullptr;
    }

    QDir().mkpath(dir);
    // The directory's existence decides, not the result of mkpath.
    if (!QDir(dir).exists()) {
        if (variant == Variant::Code)
            tips(tr("Temp dir to get the downloaded files is not existing at: ") + dir);
        else if (variant == Variant::Pass_File)
            tips(tr("The directory cannot be created: ") + dir);
        return nullptr;
    }

    Transfer::Limits limits;
    limits.idle_timeout_ms = transfer_timeout_ms;
    limits.max_redirects = UPDATER_MAX_REDIRECTS;
    if (variant == Variant::Code)
        limits.max_bytes = UPDATER_MANIFEST_MAX_BYTES;
    else if (variant == Variant::Signature)
        limits.max_bytes = 4096;

    auto *transfer = new Transfer(network, source, dir + file_name, limits, this);
    if (!transfer->start()) {
        tips(tr("Cannot write the file ") + transfer->target_path() + ": " + transfer->error_text());
        transfer->deleteLater();
        return nullptr;
    }
    file = transfer->file();
    reply = transfer->reply();

    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(updateDataReadProgress(qint64, qint64)));
    // Connected before the slots below, since slots run in the order of connection: the result is
    // reported and the members are cleared before emit_signal or emit_task_finish moves on.
    connect(reply, SIGNAL(finished()), this, SLOT(show_finished()), Qt::DirectConnection);
    if (variant == Variant::Code)
        connect(reply, SIGNAL(finished()), this, SLOT(emit_signal()));
    else if (variant == Variant::Pass_File)
        connect(reply, SIGNAL(finished()), this, SLOT(emit_task_finish()));
    return transfer;
}

Transfer *Update_Dialog::finished_transfer() const
{
    // In a slot the sender is the reply, whose parent is its Transfer. This still works after
    // show_finished has cleared the reply member, which serves only when there is no sender.
    QObject *origin = sender() ? sender() : reply;
    return origin ? qobject_cast<Transfer *>(origin->parent()) : nullptr;
}

void Update_Dialog::updateDataReadProgress(qint64 a, qint64 b)
{
    const double percent = double(a) / double(b) * 100.0;
    const int value = bar_value(percent);
    if (value >= 0)
        ui->progressBar_current->setValue(value);
    tips("downloaded " + QString::number(a) + " bytes " + QString::number(percent, 'g', 6) + " %");
    if (Transfer *transfer = finished_transfer())
        transfer->drain();
}

void Update_Dialog::updateTotalProgress(int a, int b)
{
    const int value = bar_value(double(a) / double(b) * 100.0);
    if (value >= 0)
        ui->progressBar_total->setValue(value);
}

void Update_Dialog::show_finished()
{
    Transfer *transfer = finished_transfer();
    if (!transfer)
        return;
    ui->progressBar_current->setValue(0);
    const QString file_name = transfer->url().fileName(QUrl::FullyDecoded);
    if (transfer->succeeded()) {
        tips(file_name + " download finished!");
        tips(transfer->stored_md5());
    } else {
        tips(tr("Download failed: ") + transfer->url().toString() + " (" + transfer->error_text() + ")");
    }
    // The members follow the transfer started last, so they are cleared only if they still belong
    // to this one.
    if (file == transfer->file()) {
        file = nullptr;
        reply = nullptr;
    }
    // Deletion must be deferred: the slots connected after this one still read the transfer's
    // result during the same signal.
    transfer->deleteLater();
}

void Update_Dialog::emit_signal()
{
    Transfer *transfer = finished_transfer();
    // The check stops on a failed download: no verdict on a stale or missing web ini.
    if (transfer && !transfer->succeeded())
        return;
    if (signal_code == -1)
        verify_web_ini();
    else
        emit signal_special(signal_code);
}

void Update_Dialog::emit_task_finish()
{
    Transfer *transfer = finished_transfer();
    if (transfer && !transfer->succeeded()) {
        // task_number has not advanced yet, so it still names the file that failed.
        stop_pass(tr("Download file ") + QString::number(task_number) + tr(" failed."));
        return;
    }
    tips(tr("Download file ") + QString::number(task_number) + " finished.");
    // A refused file ends the step here: the number does not advance and special is not called.
    if (transfer && !accept_staged_file(task_number, transfer->target_path(), transfer->stored_md5()))
        return;
    // With a task_total of 8, file 8 gives 8 / 10, or 80 percent, so the files alone do not fill
    // the bar.
    updateTotalProgress(task_number, task_total + 2);
    task_number++;
    special(task_number, task_total);
}
