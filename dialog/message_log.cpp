// The message pane and the log files of the update dialog.

#include "dialog/update_dialog.h"

#include "support/settings.h"
#include "ui_update_dialog.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

void Update_Dialog::tips(QString a)
{
    if (pending_lines.isEmpty())
        QTimer::singleShot(0, this, [this] { flush_messages(); });
    pending_lines.append(stamp(a));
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
    write_log_file(root_path + "/log", ui->plainTextEdit->document()->toPlainText());
}

void Update_Dialog::open_dir()
{
    QFileDialog::getOpenFileName(this, "file", last_download_dir);
}

void Update_Dialog::log(QString a)
{
    QMessageBox::information(this, QString(), a, QMessageBox::Ok, QMessageBox::NoButton);
}
