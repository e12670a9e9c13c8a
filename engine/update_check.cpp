// The update check: paths and wiring of the dialog, and the download of the web ini.

#include "dialog/update_dialog.h"

#include "app/settings.h"
#include "engine/signature.h"
#include "engine/transfer.h"
#include "ui_update_dialog.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>

// Sets up the update dialog and finds, downloads and checks the web ini that describes an update.
// ini() has to run first, because it fills the paths and the URL prefix that autoRun() hands on.
// autoRun() reads the local ini, builds the web ini's name and address from it and starts the
// download. verify_web_ini() relies on those stored names to fetch the matching ".sig" file, and
// check_signature() then either refuses the update or emits signal_special(-1) to go on.
void Update_Dialog::ini()
{
    translate(language);
    web_ini_url = getTeamWeb() + "/update/latest/inf";
    download_dir = QDir::currentPath() + "/Download";
    task_number = 0;
    signal_code = -1;
    ui->progressBar_total->hide();
    setFixedSize(width(), height());

    // The root is the parent of the working directory: started in /opt/app/bin, root_path is
    // /opt/app and the local ini is /opt/app/Config/update.ini, while download_dir stays under
    // bin.
    QDir root(QDir::currentPath());
    root.cdUp();
    root_path = root.path();
    update_ini_path = root_path + "/Config/update.ini";

    connect(ui->pushButton, SIGNAL(clicked()), this, SLOT(download()));
    connect(ui->pushButton_clear, SIGNAL(clicked()), this, SLOT(clear()));
    connect(ui->pushButton_dir, SIGNAL(clicked()), this, SLOT(open_dir()));
    connect(this, SIGNAL(signal_restart(QString)), this, SLOT(restart(QString)));
    connect(this, SIGNAL(signal_update(QString)), this, SLOT(main_update(QString)));
    // signal_special is overloaded, so the argument list in the macro text decides which slot
    // runs; signal_special(-1) reaches special(int).
    connect(this, SIGNAL(signal_special(int)), this, SLOT(special(int)));
    connect(this, SIGNAL(signal_special(int, int)), this, SLOT(special(int, int)));
}

void Update_Dialog::autoRun()
{
    autoRun(update_ini_path, web_ini_url);
}

void Update_Dialog::autoRun(QString check_local, QString prefix)
{
    tips();
    tips("[AutoCheck]");
    tips(tr("Ready to prepare..."));
    if (!QFile::exists(check_local)) {
        tips(tr("No valid ini file at:"));
        tips(check_local);
        return;
    }

    name = ini_file.value(check_local, "Current", "Name");
    edition = ini_file.value(check_local, "Current", "Edition");
    const bool windows = isWindows();
    const QString letter = edition.left(1);

    // Stays empty unless the edition's first letter agrees with the running system: an edition
    // "L2" on Windows sets nothing, and the check ends below.
    QString platform;
    if (letter == "W")
        tips(tr("Current environment is [Winodows] NT."));
    if (letter == "L") {
        tips(tr("Current environment is [Linux]."));
        if (!windows)
            platform = "linux";
    } else if (letter == "W" && windows) {
        platform = "win";
    }
    if (platform.isEmpty()) {
        tips(tr("Current environment is not suitable to ini file."));
        return;
    }

    // With name "Demo" on Linux this gives inf_Demo_linux.ini. The prefix from ini() ends in
    // "inf", so the address ends in the same file name, which signature_refusal() later looks for
    // in TEMP/Download.
    web_ini_name = "inf_" + name + "_" + platform + ".ini";
    const QString url = prefix + "_" + name + "_" + platform + ".ini";
    web_ini_source = url;
    tips(tr("The web ini file is linked to: ") + url);
    tips(tr("Download web ini start..."));
    download(url, root_path + "/TEMP/Download", -1);
}

void Update_Dialog::verify_web_ini()
{
    const QString keys = ini_file.value(update_ini_path, "Current", "PublicKey").trimmed();
    if (keys.isEmpty()) {
        tips(tr("The web ini is not signed: no public key is configured, so its origin is not checked."));
        emit signal_special(-1);
        return;
    }
    Transfer *transfer =
        start_transfer(web_ini_source + ".sig", root_path + "/TEMP/Download", Variant::Signature);
    if (!transfer) {
        refuse_update({tr("The web ini is refused: its signature cannot be downloaded.")});
        return;
    }
    // The signature arrives asynchronously; having the dialog as context drops the callback if the
    // dialog is destroyed first.
    connect(transfer->reply(), &QNetworkReply::finished, this,
            [this, transfer] { check_signature(transfer); });
}

void Update_Dialog::check_signature(Transfer *signature_transfer)
{
    const QString refusal = signature_refusal(signature_transfer);
    if (!refusal.isEmpty()) {
        refuse_update({refusal});
        return;
    }
    tips(tr("The web ini signature is valid."));
    emit signal_special(-1);
}

// Returns the reason for refusal, or an empty text when the manifest is accepted.
QString Update_Dialog::signature_refusal(Transfer *signature_transfer)
{
    if (!signature_transfer->succeeded())
        return tr("The web ini is refused: its signature is missing.");
    const QString keys = ini_file.value(update_ini_path, "Current", "PublicKey");
    // A serial that is not a number reads as 0.
    const qint64 installed_serial = ini_file.value(update_ini_path, "Current", "Serial").toLongLong();
    return signature::manifest_refusal(root_path + "/TEMP/Download/" + web_ini_name,
                                       signature_transfer->target_path(), keys.split(' ', Qt::SkipEmptyParts),
                                       installed_serial);
}

void Update_Dialog::refuse_update(const QStringList &lines)
{
    // A refused manifest is worth a log of its own: it may be an attack, or a broken release.
    tips(lines);
    saveLog();
}
