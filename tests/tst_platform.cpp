#include "support/platform.h"
#include "support/sandbox.h"
#include "support/settings.h"

#include "build_config.h"

#include <QDir>
#include <QtTest>

class Tst_Platform : public QObject
{
    Q_OBJECT

private slots:
    void updater_dir_data();
    void updater_dir();
    void windows_path_data();
    void windows_path();
    void settings_paths();
    void settings_without_update_ini();
    void team_web_default_data();
    void team_web_default();
    void non_ascii_name();

private:
    QString saved_dir = QDir::currentPath();
};

void Tst_Platform::updater_dir_data()
{
    QTest::addColumn<QString>("app_dir");
    QTest::addColumn<QString>("expected");
    QTest::newRow("windows bin") << "C:/Apps/Suite/Update/bin"
                                 << "C:/Apps/Suite/Update";
    QTest::newRow("linux bin") << "/opt/suite/Update/bin"
                               << "/opt/suite/Update";
    QTest::newRow("binaries is no bin folder") << "/home/user/binaries/Update"
                                               << "/home/user/binaries/Update";
    QTest::newRow("bin-tools is no bin folder") << "/srv/bin-tools/Update"
                                                << "/srv/bin-tools/Update";
    QTest::newRow("capital Bin") << "C:/Apps/Suite/Bin"
                                 << "C:/Apps/Suite/Bin";
    QTest::newRow("plain updater dir") << "/opt/suite/Update"
                                       << "/opt/suite/Update";
    QTest::newRow("bin at the root") << "/bin"
                                     << "/";
}

void Tst_Platform::updater_dir()
{
    QFETCH(QString, app_dir);
    QFETCH(QString, expected);
    QCOMPARE(updater_dir_for(app_dir), expected);
}

void Tst_Platform::windows_path_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("windows");
    QTest::newRow("drive C") << "C:/Apps/Suite/Update" << true;
    QTest::newRow("drive Z") << "Z:/x" << true;
    QTest::newRow("lower-case drive") << "c:/apps/suite/update" << false;
    QTest::newRow("UNC") << "//server/share/Update" << false;
    QTest::newRow("linux") << "/opt/suite/Update" << false;
    QTest::newRow("one character") << "C" << false;
    QTest::newRow("empty") << "" << false;
}

void Tst_Platform::windows_path()
{
    QFETCH(QString, path);
    QFETCH(bool, windows);
    QCOMPARE(is_windows_path(path), windows);
}

void Tst_Platform::settings_paths()
{
    Sandbox box("ABC");
    box.write_update_ini("L0001", "http://127.0.0.1:1");
    QDir::setCurrent(box.updater_dir());
    QCOMPARE(getUpdateIniPath(), box.root() + "/Config/update.ini");
    QCOMPARE(getName(), QString("ABC"));
    QCOMPARE(getConfigPath(), box.root() + "/Config/ABC_config.ini");
    QCOMPARE(getTeamWeb(), QString("http://127.0.0.1:1"));
    QDir::setCurrent(saved_dir);
}

void Tst_Platform::settings_without_update_ini()
{
    Sandbox box("ABC");
    QDir::setCurrent(box.updater_dir());
    QCOMPARE(getName(), QString());
    QCOMPARE(getConfigPath(), box.root() + "/Config/_config.ini");
    QCOMPARE(getTeamWeb(), QString(UPDATER_TEAM_WEB));
    QDir::setCurrent(saved_dir);
}

void Tst_Platform::team_web_default_data()
{
    QTest::addColumn<QByteArray>("update_ini");
    QTest::newRow("key missing") << QByteArray("[Current]\nName=ABC\n");
    QTest::newRow("key empty") << QByteArray("[Current]\nName=ABC\nTeamWeb=\n");
}

void Tst_Platform::team_web_default()
{
    QFETCH(QByteArray, update_ini);
    Sandbox box("ABC");
    box.write("Config/update.ini", update_ini);
    QDir::setCurrent(box.updater_dir());
    QCOMPARE(getTeamWeb(), QString(UPDATER_TEAM_WEB));
    QDir::setCurrent(saved_dir);
}

void Tst_Platform::non_ascii_name()
{
    Sandbox box("ABC");
    box.write("Config/update.ini", QString("[Current]\nName=套件\n").toUtf8());
    QDir::setCurrent(box.updater_dir());
    QCOMPARE(getName(), QString("套件"));
    QCOMPARE(getConfigPath(), box.root() + "/Config/套件_config.ini");
    QDir::setCurrent(saved_dir);
}

QTEST_GUILESS_MAIN(Tst_Platform)
#include "tst_platform.moc"
