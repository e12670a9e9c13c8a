// The message pane and the log files of the update dialog.

#include "dialog/update_dialog.h"

#include "app/settings.h"
#include "ui_update_dialog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

void Update_Dialog::tips(QString a)
{
    // Formatting local time costs more than the rest of a line; a pass writes many per second.
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != stamp_second) {
        stamp_second = second;
        stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
    }
    if (pending_lines.isEmpty())
        QTimer::singleShot(0, this, [this] { flush_messages(); });
    pending_lines.append(stamp + " " + a);
}

void Update_Dialog::flush_messages()
{
    if (pending_lines.isEmpty())
        return;
    ui->plainTextEdit->appendPlainText(pending_lines.join('\n'));
    pending_lines.clear();
}

void Update_Dialog::tips(QStringList a)
{
    for (const QString &message : qAsConst(a))
        tips(message);
}

void Update_Dialog::tips()
{
    tips(QString());
}

void Update_Dialog::clear()
{
    pending_lines.clear();
    ui->plainTextEdit->clear();
}

void Update_Dialog::saveLog()
{
    flush_messages();
    QSettings settings(update_ini_path, QSettings::IniFormat);
    settings.setIniCodec("utf-8");
    const QString product = settings.value("Current/Name").toString();

    const QString log_dir = log_dir_for(application_dir, product);
    QDir dir(log_dir);
    if (!dir.exists())
        dir.mkpath(log_dir);

    QString file_name = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
    file_name.replace(' ', '_').replace(':', '_');
    QFile log_file(log_dir + "/" + file_name + "_update.log");
    if (log_file.open(QIODevice::WriteOnly | QIODevice::Text))
        log_file.write(ui->plainTextEdit->document()->toPlainText().toUtf8().constData());
    log_file.close();
}

void Update_Dialog::open_dir()
{
    QFileDialog::getOpenFileName(this, "file", last_download_dir);
}

void Update_Dialog::log(QString a)
{
    QMessageBox::information(this, QString(), a, QMessageBox::Ok, QMessageBox::NoButton);
}
