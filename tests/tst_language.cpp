#include "dialog/update_dialog.h"
#include "support/dialog_probe.h"
#include "support/host_process.h"
#include "support/local_nginx.h"
#include "support/platform_rules.h"
#include "support/sandbox.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Counts the language changes that reach a widget.
class Language_Events : public QObject
{
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange)
            ++count;
        return false;
    }
};

// Language changes reach the widgets as posted events.
void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

QMap<QString, QString> translations_in(const QString &ts_path, bool finished_only)
{
    QMap<QString, QString> messages;
    QFile file(ts_path);
    file.open(QIODevice::ReadOnly);
    QXmlStreamReader xml(&file);
    QString source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            const bool unfinished = xml.attributes().value("type") == QLatin1String("unfinished");
            const QString text = xml.readElementText();
            if (!finished_only || (!unfinished && !text.isEmpty()))
                messages.insert(source, text);
        }
    }
    return messages;
}

} // namespace

class Tst_Language : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void configured_language_data();
    void configured_language();
    void chinese_product_name();
    void missing_translation_file();
    void translate_twice();
    void chinese_messages_and_log();
    void every_message_has_a_chinese_translation();
    void a_whole_update_in_chinese_data();
    void a_whole_update_in_chinese();

private:
    // An installation whose product configuration asks for `language`, with the updater's
    // translations in place (or not).
    void make_installation(int language, bool with_translations = true);

    QString saved_dir = QDir::currentPath();
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Update_Dialog> dialog;
};

void Tst_Language::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
}

void Tst_Language::cleanup()
{
    dialog.reset();
    QDir::setCurrent(saved_dir);
    box.reset();
}

void Tst_Language::make_installation(int language, bool with_translations)
{
    box = std::make_unique<Sandbox>("Demo");
    box->write("Config/update.ini", "[Current]\nName=Demo\n"); // no edition: the check stops at once
    box->write("Config/Demo_config.ini", "[UI]\nLanguage=" + QByteArray::number(language) + "\n");
    QDir().mkpath(box->updater_dir() + "/bin");
    if (with_translations) {
        QDir().mkpath(box->updater_dir() + "/translations");
        for (const QString &qm : QDir(TRANSLATIONS_DIR).entryList({"*.qm"}))
            QFile::copy(QString(TRANSLATIONS_DIR) + "/" + qm, box->updater_dir() + "/translations/" + qm);
    }
    QDir::setCurrent(box->updater_dir());
}

void Tst_Language::configured_language_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<bool>("in_bin");
    QTest::addColumn<QString>("title_button");
    QTest::addColumn<int>("translators_after_show");
    // The constructor and every show read the language from the installation root, in either
    // layout. Chinese brings Qt's own Chinese texts along (a second translator).
    QTest::newRow("Chinese, executable in bin") << 1 << true << QString::fromUtf8("下载") << 2;
    QTest::newRow("Chinese, executable in the updater directory")
        << 1 << false << QString::fromUtf8("下载") << 2;
    QTest::newRow("language 2 is English") << 2 << true << "Download" << 1;
    QTest::newRow("language -1 is English") << -1 << true << "Download" << 1;
    QTest::newRow("language 0") << 0 << true << "Download" << 1;
}

void Tst_Language::configured_language()
{
    QFETCH(int, language);
    QFETCH(bool, in_bin);
    QFETCH(QString, title_button);
    QFETCH(int, translators_after_show);
    make_installation(language);
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    settle();
    QCOMPARE(dialog->findChildren<QTranslator *>().size(), translators_after_show);
    if (language == 1) {
        QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->text(), QString::fromUtf8("下载"));
        QCOMPARE(QCoreApplication::translate("QAbstractSocket", "Connection refused"),
                 QString::fromUtf8("连接被拒绝"));
    }
    dialog->set_application_dir(box->updater_dir() + (in_bin ? "/bin" : ""));
    dialog->show();
    settle();
    QCOMPARE(dialog->findChildren<QTranslator *>().size(), translators_after_show);
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->text(), title_button);
    QCOMPARE(dialog->windowTitle(), QString("Mendora"));
    dialog->hide();
    dialog->show(); // a second show reads the same number and installs nothing
    QCOMPARE(dialog->findChildren<QTranslator *>().size(), translators_after_show);
}

// The constructor reads the settings as UTF-8; each show reads them again with Qt's default INI
// codec: Latin-1 under Qt 5, UTF-8 under Qt 6. A Chinese product name still finds its
// configuration under both: Qt 6 decodes it as UTF-8, and Qt 5 reuses the reading the constructor
// made of the unchanged file within the same process.
void Tst_Language::chinese_product_name()
{
    const QString name = QString::fromUtf8("演示");
    box = std::make_unique<Sandbox>(name);
    box->write("Config/update.ini", "[Current]\nName=" + name.toUtf8() + "\n");
    box->write("Config/" + name + "_config.ini", "[UI]\nLanguage=1\n");
    QDir().mkpath(box->updater_dir() + "/translations");
    for (const QString &qm : QDir(TRANSLATIONS_DIR).entryList({"*.qm"}))
        QFile::copy(QString(TRANSLATIONS_DIR) + "/" + qm, box->updater_dir() + "/translations/" + qm);
    QDir::setCurrent(box->updater_dir());
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir());
    settle();
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->text(), QString::fromUtf8("下载"));
    QCOMPARE(dialog->findChildren<QTranslator *>().size(), 2); // ours and Qt's own Chinese texts
    dialog->show();
    settle();
    // The same language: nothing changes, Qt's own Chinese texts included.
    QCOMPARE(QCoreApplication::translate("QAbstractSocket", "Connection refused"), QString::fromUtf8("连接被拒绝"));
    QCOMPARE(dialog->findChildren<QTranslator *>().size(), 2);
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->text(), QString::fromUtf8("下载"));
}

void Tst_Language::missing_translation_file()
{
    make_installation(0, false);
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    Language_Events events;
    dialog->installEventFilter(&events);
    settle();
    events.count = 0;
    dialog->translate(1);
    settle();
    QCOMPARE(events.count, 0);
    QCOMPARE(dialog->findChild<QLabel *>("label")->text(), QString("Total"));
}

void Tst_Language::translate_twice()
{
    make_installation(0);
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    dialog->translate(1);
    dialog->translate(1);
    settle();
    QCOMPARE(dialog->findChildren<QTranslator *>().size(), 4); // English, then Chinese twice, with Qt's
    QCOMPARE(dialog->findChild<QLabel *>("label")->text(), QString::fromUtf8("总进度"));
    dialog->translate(0); // English in front of Chinese again
    settle();
    QCOMPARE(dialog->findChild<QLabel *>("label")->text(), QString("Total"));
}

void Tst_Language::chinese_messages_and_log()
{
    make_installation(1);
    box->write("Config/update.ini", "[Current]\nName=Demo\nEdition=X0001\n");
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    settle();
    QCOMPARE(dialog->findChild<QLabel *>("label_3")->text(), QString::fromUtf8("路径"));
    QTRY_VERIFY(has_message(*dialog, QString::fromUtf8("当前环境与配置文件不匹配。")));
    QVERIFY(has_message(*dialog, "[AutoCheck]")); // tags stay as they are
    QVERIFY(has_message(*dialog, QString::fromUtf8("正在准备……")));
    dialog->set_application_dir(box->updater_dir());
    dialog->saveLog();
    const QStringList logs = QDir(box->root() + "/log").entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QVERIFY(box->read("log/" + logs[0]).contains(QString::fromUtf8("当前环境与配置文件不匹配。").toUtf8()));
}

void Tst_Language::every_message_has_a_chinese_translation()
{
    // Run lupdate over the sources as they are now: a message added without its translation fails.
    QTemporaryDir dir;
    const QString fresh = dir.path() + "/fresh.ts";
    const auto lupdate =
        Host_Process::run(LUPDATE_EXECUTABLE, {"-no-obsolete", "-locations", "none", "-I", SOURCE_DIR,
                                               SOURCE_DIR "/app", SOURCE_DIR "/dialog", SOURCE_DIR "/engine",
                                               "-ts", Host_Process::host_path(fresh)});
    QVERIFY2(lupdate.code == 0, lupdate.err.constData());
    const QStringList sources = translations_in(fresh, false).keys();
    QVERIFY(sources.size() > 50);
    const auto chinese = translations_in(SOURCE_DIR "/translations/Update_zh_cn.ts", true);
    QStringList untranslated;
    for (const QString &source : sources)
        if (!chinese.contains(source))
            untranslated << source;
    QVERIFY2(untranslated.isEmpty(),
             qPrintable("without a Chinese translation: " + untranslated.join(" | ")));
}

void Tst_Language::a_whole_update_in_chinese_data()
{
    QTest::addColumn<bool>("in_bin");
    QTest::newRow("executable in Update/bin") << true;
    QTest::newRow("executable in Update") << false;
}

void Tst_Language::a_whole_update_in_chinese()
{
    // Every line of a pass, in either layout, is Chinese: no line is one of the English texts.
    QFETCH(bool, in_bin);
    make_installation(1);
    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    QVERIFY2(nginx.start(&error), qPrintable(error));
    Release_Site release(site.path());
    release.add("/bin/app", "#!/bin/sh\n");
    release.add("/data/new.txt", "new");
    release.publish("Demo", own_platform(), own_edition(2), nginx.base_url());
    box->write("bin/app", "#!/bin/sh\n");
    box->write_update_ini(own_edition(1), nginx.base_url());
    if (in_bin)
        QDir::setCurrent(box->updater_dir());
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir() + (in_bin ? "/bin" : ""));
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(has_message(*dialog, QString::fromUtf8("更新流程已完成。")), 20000);

    QList<QRegularExpression> english;
    const auto translations = translations_in(SOURCE_DIR "/translations/Update_zh_cn.ts", true);
    for (auto it = translations.begin(); it != translations.end(); ++it) {
        if (it.key() == it.value())
            continue;
        QString pattern = QRegularExpression::escape(it.key());
        pattern.replace(QRegularExpression("%\\d"), ".*");
        english << QRegularExpression("^" + pattern + "$");
    }
    QStringList untranslated;
    for (const QString &line : messages_of(*dialog))
        for (const QRegularExpression &source : english)
            if (source.match(line).hasMatch())
                untranslated << line;
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));
    // Only the translated heads are Chinese; what follows them, and the fixed texts, stay English.
    const QString local = box->root() + "/data/new.txt";
    QString missing;
    QVERIFY2(has_in_order(messages_of(*dialog),
                          {QString::fromUtf8("第 ") + "1 file should be located at: " + local,
                           "MD5 of file 1 in ini should be: " + Sandbox::md5("new"),
                           QString::fromUtf8("第 ") + "1 file needs update/modify.",
                           QString::fromUtf8("下载文件 ") + "1 to: " + local, "new.txt download finished!",
                           QString::fromUtf8("下载文件 ") + "1 finished.",
                           QString::fromUtf8("主目录位于：") + box->root(), "Update finished.",
                           "Main Path: " + box->root() + "/bin/app", QString::fromUtf8("更新流程已完成。")},
                          &missing),
             qPrintable(missing));
    QVERIFY(has_message(*dialog, "The 0 file does not need update/modify."));
}

QTEST_MAIN(Tst_Language)
#include "tst_language.moc"
