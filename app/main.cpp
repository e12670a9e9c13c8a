#include "build_config.h"
#include "dialog/update_dialog.h"
#include "engine/unattended_run.h"
#include "support/console.h"
#include "support/event_loop.h"
#include "support/heap.h"
#include "support/platform.h"
#include "support/qt_compat.h"
#include "support/settings.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFont>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>

#include <cstring>

namespace {

// The options that make the updater a console program; without them it is the window, as always.
bool console_requested(int argc, char *argv[])
{
    for (const char *option : {"--check", "--unattended", "--repair", "--rollback", "--no-restart", "--help",
                               "-h", "-?", "--help-all", "--version", "-v"})
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], option) == 0)
                return true;
    return false;
}

// Arguments the updater has no use for change nothing (a suite may pass its own); each is named
// once, so a mistyped option is seen.
void ignore_arguments(const QStringList &arguments)
{
    QTextStream err(stderr);
    for (const QString &argument : arguments)
        err << "ignoring unknown argument " << argument << '\n';
}

// A console run speaks the installation's language as its window does, so that its lines, on
// the console and in the log it saves, read as the window's would: Chinese when the product's
// configuration asks for it (1), the English source texts otherwise.
void speak_configured_language(QCoreApplication &app, const QString &updater_dir)
{
    QDir root(updater_dir);
    root.cdUp();
    QSettings update_ini(settings_source(root.path() + "/Config/update.ini"), QSettings::IniFormat);
    use_utf8(update_ini);
    QSettings config(settings_source(root.path() + "/Config/" + update_ini.value("Current/Name").toString() +
                                     "_config.ini"),
                     QSettings::IniFormat);
    use_utf8(config);
    if (config.value("UI/Language").toInt() != 1)
        return;
    for (const char *file : {"/translations/Update_zh_cn.qm", "/translations/qtbase_zh_CN.qm"}) {
        auto *translator = new QTranslator(&app);
        if (translator->load(updater_dir + file))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

int run_in_console(int argc, char *argv[])
{
    attach_parent_console();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(UPDATER_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Keeps the installed suite current. Without options it opens its window, "
        "updates and starts the suite's main program again.");
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption check("check",
                                   "Compare the installed and the published edition and change "
                                   "nothing. Exit 0: up to date, 10: an update is available, 1: failure.");
    const QCommandLineOption unattended("unattended", "Update without a window, printing every line. Exit 0: "
                                                      "updated or up to date, 1: failure or refusal.");
    const QCommandLineOption repair("repair",
                                    "Like --unattended, but compare every file with the published "
                                    "edition even when it is installed already, reading every file "
                                    "again (no remembered digests), and replace those that differ.");
    const QCommandLineOption rollback(
        "rollback", "Return to the edition the last update replaced, without a window, and "
                    "do not take the edition left again (a newer one is taken as usual). Exit "
                    "0: rolled back, 1: nothing to roll back to, or a failure.");
    const QCommandLineOption no_restart("no-restart",
                                        "With --unattended, --repair or --rollback: do not start the "
                                        "main program.");
    parser.addOptions({check, unattended, repair, rollback, no_restart});
    parser.parse(app.arguments());
    QStringList unknown;
    for (const QString &name : parser.unknownOptionNames())
        unknown.append((name.size() == 1 ? "-" : "--") + name);
    ignore_arguments(unknown + parser.positionalArguments());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
    if (parser.isSet(repair) && parser.isSet(unattended)) {
        QTextStream(stderr) << "Update: --repair updates as --unattended does; give one of them.\n";
        return 1;
    }
    if (int(parser.isSet(check)) + int(parser.isSet(unattended) || parser.isSet(repair)) +
            int(parser.isSet(rollback)) !=
        1) {
        QTextStream(stderr)
            << "Update: give one of --check, --unattended, --repair and --rollback (see --help).\n";
        return 1;
    }

    QTextStream out(stdout);
    // UTF-8 whatever the system's code page: a path in Chinese reaches a log collector, a file or
    // the console (set to UTF-8 when attached) as it is, not as question marks.
    use_utf8(out);
    const Unattended_Run::Mode mode = parser.isSet(check)      ? Unattended_Run::Mode::Check
                                      : parser.isSet(rollback) ? Unattended_Run::Mode::Rollback
                                                               : Unattended_Run::Mode::Update;
    const QString updater_dir = updater_dir_for(QCoreApplication::applicationDirPath());
    speak_configured_language(app, updater_dir);
    Unattended_Run runner(mode, updater_dir, out);
    runner.set_start_main_program(!parser.isSet(no_restart));
    runner.run().set_repair(parser.isSet(repair));
    QObject::connect(&runner, &Unattended_Run::done, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    QTimer::singleShot(0, &runner, &Unattended_Run::start);
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    tune_heap();
    // Users behind company proxies must be able to update, in the window and on the console.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    if (console_requested(argc, argv)) {
        use_plain_event_loops(true);
        return run_in_console(argc, argv);
    }
    use_plain_event_loops(false);

    // On a high-density screen the fixed form keeps its layout in device-independent pixels and
    // its background picture comes in twice the size. Qt 6 always does so.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
    QApplication app(argc, argv);
    // What Qt took for itself (-platform, -style, ...) is gone from the list by now.
    ignore_arguments(QCoreApplication::arguments().mid(1));
    QDir::setCurrent(updater_dir_for(QCoreApplication::applicationDirPath()));

    QFont font;
    if (isWindows())
        font.setFamily("Arial");
    font.setPixelSize(16);
    QApplication::setFont(font);

    Update_Dialog dialog;
    dialog.show();
    const int status = app.exec();
    // A suite that starts the updater and waits can tell a failure from a success.
    return status != 0 ? status : dialog.exit_status();
}
