#include "dialog/update_dialog.h"

#include "app/platform.h"
#include "app/settings.h"
#include "build_config.h"
#include "engine/digest_ahead.h"
#include "engine/manifest.h"
#include "engine/staged_install.h"
#include "ui_update_dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QTimer>

// The picture and icon live in the core library's resources, which a static library must
// register itself.
static void init_resources()
{
    Q_INIT_RESOURCE(resources);
}

Update_Dialog::Update_Dialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::Update_Dialog), network(new QNetworkAccessManager(this)),
      windows_test(&::isWindows), transfer_timeout_ms(UPDATER_TRANSFER_TIMEOUT_MS),
      application_dir(QCoreApplication::applicationDirPath())
{
    init_resources();
    ui->setupUi(this);
    setWindowIcon(QIcon(":/Resource/Update.png"));
    // Users behind company proxies must be able to update.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    QSettings config(getConfigPath(), QSettings::IniFormat);
    config.setIniCodec("utf-8");
    language = config.value("UI/Language").toInt();

    ini();
    QTimer::singleShot(1000, this, SLOT(autoRun()));
}

Update_Dialog::~Update_Dialog()
{
    delete ui;
}

bool Update_Dialog::isWindows() const
{
    return windows_test();
}

void Update_Dialog::set_platform_test(bool (*test)())
{
    windows_test = test;
}

void Update_Dialog::showEvent(QShowEvent *event)
{
    autoTranslate();
    event->accept();
}

void Update_Dialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

QString Update_Dialog::wrong_manifest_message(bool encrypted) const
{
    return tr("The web ini file is wrong, please contact Tarnwick, ") + vendor_site_address(encrypted);
}
