// The interface language of the update dialog: English sources, Chinese translation.

#include "dialog/update_dialog.h"

#include "support/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTranslator>

void Update_Dialog::translate(int language)
{
    auto *translator = new QTranslator(this);
    const QString file = language == 1 ? "/translations/Update_zh_cn.qm" : "/translations/Update_en.qm";
    // Installed whether the file loaded or not: without it the English source texts stay.
    const bool loaded = translator->load(QDir::currentPath() + file);
    Q_UNUSED(loaded)
    QCoreApplication::installTranslator(translator);

    // Qt's own texts (network errors among them) follow the same language.
    if (qt_translator) {
        QCoreApplication::removeTranslator(qt_translator);
        delete qt_translator;
        qt_translator = nullptr;
    }
    if (language == 1) {
        qt_translator = new QTranslator(this);
        if (qt_translator->load(QDir::currentPath() + "/translations/qtbase_zh_CN.qm"))
            QCoreApplication::installTranslator(qt_translator);
    }
}

void Update_Dialog::autoTranslate()
{
    // The same installation root as every other settings lookup, wherever the executable lies.
    const QString product = QSettings(settings_source(root_path + "/Config/update.ini"), QSettings::IniFormat)
                                .value("Current/Name")
                                .toString();
    const int configured =
        QSettings(settings_source(root_path + "/Config/" + product + "_config.ini"), QSettings::IniFormat)
            .value("UI/Language")
            .toInt();
    if (configured != language) {
        language = configured;
        translate(language);
    }
}
