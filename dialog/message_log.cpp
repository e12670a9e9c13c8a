// The message pane and the log files of the update dialog.

#include "dialog/update_dialog.h"

#include "engine/run_log.h"
#include "support/settings.h"
#include "ui_update_dialog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

void Update_Dialog::tips(QString a)
{
    ui->plainTextEdit->appendPlainText(stamp(a));
}

void Update_Dialog::tips(QStringList a)
{
    // One append of all of them: the pane lays out a batch in about the time of one line, and
    // each line is a paragraph of its own with its own stamp all the same.
    if (a.isEmpty())
        return;
    for (QString &message : a)
        message = stamp(message);
    ui->plainTextEdit->appendPlainText(a.join('\n'));
}

void Update_Dialog::tips()
{
    tips(QString());
}

void Update_Dialog::clear()
{
    ui->plainTextEdit->clear();
}

void Update_Dialog::saveLog()
{
    write_pane(log_dir_for(application_dir, update_ini_path) + "/" +
               Run_Log::file_name_for(QDateTime::currentDateTime()));
}

Result Update_Dialog::write_pane(const QString &path)
{
    QFile file(path);
    if (const Result opened = Run_Log::create_log_file(file); !opened)
        return opened;
    QByteArray bytes = ui->plainTextEdit->document()->toPlainText().toUtf8();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.errorString();
        file.close();
        QFile::remove(path); // a log cut short would pass for the whole
        return Result::failure(why);
    }
    file.close();
    return Result();
}

void Update_Dialog::open_dir()
{
    QFileDialog::getOpenFileName(this, "file", last_download_dir);
}

void Update_Dialog::log(QString a)
{
    QMessageBox::information(this, QString(), a, QMessageBox::Ok, QMessageBox::NoButton);
}
