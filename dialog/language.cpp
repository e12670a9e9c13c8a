// The interface language of the update dialog: English sources, Chinese translation.

#include "dialog/update_dialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTranslator>

void Update_Dialog::translate(int language)
{
    auto *translator = new QTranslator(this);
    const QString file = language == 1 ? "/translations/Update_zh_cn.qm" : "/translations/Update_en.qm";
    translator->load(QDir::currentPath() + file);
    QCoreApplication::installTranslator(translator);
}

void Update_Dialog::autoTranslate()
{
    QDir dir(application_dir);
    dir.cdUp();
    dir.cdUp();

    const QString product =
        QSettings(dir.path() + "/Config/update.ini", QSettings::IniFormat).value("Current/Name").toString();
    const int configured = QSettings(dir.path() + "/Config/" + product + "_config.ini", QSettings::IniFormat)
                               .value("UI/Language")
                               .toInt();
    if (configured != language) {
        language = configured;
        translate(language);
    }
}
