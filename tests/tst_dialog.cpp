/*
 * Drives an Update_Dialog inside the test process and holds its form, meta-object, message lines,
 * log files and closing behaviour against fixed values. init() gives each test, and each data row,
 * a new Sandbox and dialog, and cleanup() takes them down again. Tests of a whole run publish a
 * release on a local server, write update.ini and only then replace the dialog, whose timer starts
 * the run. What happened is read back from the message pane, the sandbox's files and the dialog's
 * state. Modal boxes block their caller, so the code that answers one is set up before the call
 * that opens it.
 */
#include "dialog/update_dialog.h"
#include "engine/staged_install.h"
#include "engine/update_run.h"
#include "support/dialog_probe.h"
#include "support/fault_server.h"
#include "support/local_nginx.h"
#include "support/platform_rules.h"
#include "support/sandbox.h"
#include "support/settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

namespace {

// Compared as an exact string, so line breaks and spaces count as well as the rules themselves;
// the three buttons share it.
const QString button_style =
    "QPushButton{\nbackground-color:rgb(73, 119, 155);\ncolor:white;\nfont: 16px;\nborder:2px solid white;\n"
    "border-top-left-radius:4px;\nborder-top-right-radius:4px;\nborder-bottom-left-radius:4px;\n"
    "border-bottom-right-radius:4px\n}\n\nQPushButton:hover{\nbackground-color:rgb(255, 255, 255);\n"
    "color:black;\nfont: 16px;\nborder:2px solid gray;\nborder-top-left-radius:4px;\n"
    "border-top-right-radius:4px;\nborder-bottom-left-radius:4px;\nborder-bottom-right-radius:4px\n}\n"
    "QPushButton:pressed{\nbackground-color:rgb(102, 204, 255);\ncolor:white;\nfont: 16px;\n"
    "border:2px solid white;\nborder-top-left-radius:4px;\nborder-top-right-radius:4px;\n"
    "border-bottom-left-radius:4px;\nborder-bottom-right-radius:4px\n}\n";

// Captures the message behind the time stamp. An empty message still matches, as the stamp and one
// space.
const QRegularExpression stamped_line("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");

// Closes whatever modal window opens next, as a user pressing its close button would.
void answer_next_modal()
{
    // Has to be called before the box opens: the timer then fires inside the box's own event loop,
    // while the caller is blocked. It tries again every 100 ms without limit, so a call that no
    // box follows would close the box of some later test.
    QTimer::singleShot(100, [] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
        else
            answer_next_modal();
    });
}

} // namespace

// The fixture is rebuilt around each data row, so the tests do not depend on their order and may
// replace `dialog` freely.
class Tst_Dialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void form_widgets_data();
    void form_widgets();
    void form_texts_stacking_and_size();
    void language_change_resets_texts();
    void meta_object_methods();
    void message_lines();
    void log_directory_rule_data();
    void log_directory_rule();
    void save_log();
    void scaled_window();
    void accessible_names();
    void special_ignores_other_codes();
    void modal_boxes_are_answered();
    void download_button();
    void close_during_download_data();
    void close_during_download();
    void close_during_install();
    void shows_a_run_data();
    void shows_a_run();
    void missing_main_program_box();

private:
    // Taken when the test object is made, before init() changes the current directory for the
    // first time.
    QString saved_dir = QDir::currentPath();
    // Declared before the dialog, so that even without cleanup() the dialog would be destroyed
    // first and the directories after it.
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Update_Dialog> dialog;
    // Looked up at each call, because several tests replace the dialog and a stored pointer would
    // then dangle.
    QPlainTextEdit *pane() const { return dialog->findChild<QPlainTextEdit *>("plainTextEdit"); }
};

void Tst_Dialog::init()
{
    // Several tests close the only window and go on; Qt would otherwise take that as a request to
    // quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
    box = std::make_unique<Sandbox>("Demo");
    // The current directory and the application directory both point into the sandbox, so a path
    // built from either of them stays inside it.
    QDir::setCurrent(box->updater_dir());
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir()); // logs stay in the sandbox
}

void Tst_Dialog::cleanup()
{
    // The order matters: the dialog goes while its files still exist, and the current directory is
    // moved away before the sandbox is deleted, since Windows does not remove a directory that a
    // process is in.
    dialog.reset();
    QDir::setCurrent(saved_dir);
    box.reset();
}

void Tst_Dialog::form_widgets_data()
{
    // Each row is one widget of the form; the rectangles are x, y, width and height within the
    // dialog.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("style");
    QTest::newRow("progressBar_current") << "progressBar_current"
                                         << "QProgressBar" << QRect(140, 100, 640, 30) << "color:yellow";
    QTest::newRow("plainTextEdit") << "plainTextEdit"
                                   << "QPlainTextEdit" << QRect(20, 180, 761, 201) << "";
    QTest::newRow("progressBar_total") << "progressBar_total"
                                       << "QProgressBar" << QRect(140, 140, 640, 30) << "color:yellow";
    QTest::newRow("lineEdit")
        << "lineEdit"
        << "QLineEdit" << QRect(140, 60, 600, 30)
        << "background-color:white;\ncolor:black;\nborder:1px solid gray;\nborder-radius:4px;";
    QTest::newRow("label") << "label"
                           << "QLabel" << QRect(20, 140, 90, 30) << "color:yellow";
    QTest::newRow("label_2") << "label_2"
                             << "QLabel" << QRect(20, 100, 90, 30) << "color:yellow";
    QTest::newRow("label_3") << "label_3"
                             << "QLabel" << QRect(20, 60, 90, 30) << "color:yellow";
    // The three buttons are 112 wide and start at 390, 510 and 630, which leaves a gap of 8
    // between neighbours.
    QTest::newRow("pushButton") << "pushButton"
                                << "QPushButton" << QRect(630, 20, 112, 34) << button_style;
    QTest::newRow("pushButton_clear") << "pushButton_clear"
                                      << "QPushButton" << QRect(510, 20, 112, 34) << button_style;
    QTest::newRow("pushButton_dir") << "pushButton_dir"
                                    << "QPushButton" << QRect(390, 20, 112, 34) << button_style;
    // The picture is 600 high but the window is fixed at 400, so its lower third is cut off.
    QTest::newRow("label_background")
        << "label_background"
        << "QLabel" << QRect(0, 0, 800, 600) << "background-image: url(:/Resource/Background.png);\n";
    // Leaves a margin of 10 on each side of the 800 x 400 window: 10 + 780 = 790 and 10 + 380 =
    // 390.
    QTest::newRow("label_b_1") << "label_b_1"
                               << "QLabel" << QRect(10, 10, 780, 380)
                               << "background-color: rgb(0, 85, 127);\nborder-radius:10px;\n\n";
}

void Tst_Dialog::form_widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QRect, geometry);
    QFETCH(QString, style);
    QWidget *widget = dialog->findChild<QWidget *>(name);
    QVERIFY(widget);
    // A direct child of the dialog, so the geometry below is in the dialog's own coordinates and
    // no container shifts it.
    QCOMPARE(widget->parentWidget(), dialog.get());
    // The exact class name is asked for; a subclass with its own meta-object would fail here even
    // if it looked the same.
    QCOMPARE(QString(widget->metaObject()->className()), type);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->styleSheet(), style);
    // The prefix selects label_background and label_b_1; label, label_2 and label_3 do not start
    // with "label_b" and their alignment is left open.
    if (auto *label = qobject_cast<QLabel *>(widget); label && name.startsWith("label_b"))
        QCOMPARE(label->alignment(), Qt::AlignCenter);
}

void Tst_Dialog::form_texts_stacking_and_size()
{
    QCOMPARE(dialog->objectName(), QString("Update_Dialog"));
    QCOMPARE(dialog->windowTitle(), QString("Mendora"));
    QCOMPARE(dialog->findChild<QLabel *>("label")->text(), QString("Total"));
    QCOMPARE(dialog->findChild<QLabel *>("label_2")->text(), QString("Current"));
    QCOMPARE(dialog->findChild<QLabel *>("label_3")->text(), QString("Path"));
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->text(), QString("Download"));
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton_clear")->text(), QString("Clear"));
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton_dir")->text(), QString("Open dir"));
    QCOMPARE(dialog->findChild<QLabel *>("label_background")->alignment(), Qt::AlignCenter);
    // A wrong resource path gives a null pixmap and no error, and the style sheet would then just
    // show no picture.
    QVERIFY(!QPixmap(":/Resource/Background.png").isNull());
    QCOMPARE(QPixmap(":/Resource/Background.png").size(), QSize(800, 600));

    // Siblings are painted in the order of the child list, later ones on top. The background
    // therefore has to come first and the panel second, or they would cover the controls.
    QStringList order;
    // Leaves out children that are not widgets and the helpers that Qt names with "qt_" itself.
    for (QObject *child : dialog->children())
        if (child->isWidgetType() && !child->objectName().startsWith("qt_"))
            order << child->objectName();
    QCOMPARE(order, QStringList({"label_background", "label_b_1", "progressBar_current", "plainTextEdit",
                                 "progressBar_total", "lineEdit", "label", "label_2", "label_3", "pushButton",
                                 "pushButton_clear", "pushButton_dir"}));

    // Equal minimum and maximum sizes are what makes the window fixed.
    QCOMPARE(dialog->minimumSize(), QSize(800, 400));
    QCOMPARE(dialog->maximumSize(), QSize(800, 400));

    // Before the check starts: buttons shown, total bar hidden, nothing written.
    QVERIFY(!dialog->findChild<QProgressBar *>("progressBar_total")->isVisibleTo(dialog.get()));
    // isVisibleTo() tells whether the button would show together with the dialog. The dialog has
    // not been shown yet, so isVisible() would be false for every widget.
    QVERIFY(dialog->findChild<QPushButton *>("pushButton")->isVisibleTo(dialog.get()));
    QCOMPARE(dialog->findChild<QProgressBar *>("progressBar_current")->value(), 0);
    QVERIFY(dialog->findChild<QLineEdit *>("lineEdit")->text().isEmpty());
    QVERIFY(pane()->toPlainText().isEmpty());
    // The pane can be typed into; save_log() relies on that.
    QVERIFY(!pane()->isReadOnly());
}

void Tst_Dialog::language_change_resets_texts()
{
    dialog->findChild<QLabel *>("label")->setText("changed");
    dialog->findChild<QLabel *>("label_b_1")->setText("changed");
    dialog->setWindowTitle("changed");
    // The event Qt sends to widgets when a translator is installed. sendEvent() delivers it at
    // once, so the texts can be checked on the next line.
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(dialog.get(), &change);
    QCOMPARE(dialog->findChild<QLabel *>("label")->text(), QString("Total"));
    // This label has no text in the form, so the reset must empty it and not leave "changed"
    // standing.
    QCOMPARE(dialog->findChild<QLabel *>("label_b_1")->text(), QString());
    QCOMPARE(dialog->windowTitle(), QString("Mendora"));
}

void Tst_Dialog::meta_object_methods()
{
    // String-based connections elsewhere depend on these exact signatures and names.
    const QStringList expected{
        "signal_restart(QString program_path)",
        "signal_update(QString target_ini)",
        "signal_special(int a)",
        "signal_special(int i,int total)",
        "toAutoRun()",
        "updateDataReadProgress(qint64 a,qint64 b)",
        "updateTotalProgress(int a,int b)",
        "show_finished()",
        "ini()",
        "clear()",
        "tips(QString a)",
        "tips(QStringList a)",
        "tips()",
        "open_dir()",
        "autoRun(QString check_local,QString prefix)",
        "autoRun()",
        "main_update(QString filepath)",
        "main_update_after()",
        "download(QString url,QString toDir,bool isEmit)",
        "download(QString url,QString toDir)",
        "download()",
        "download(QString url,QString toDir,int code)",
        "download(QString url,QString toDir,int tast_number,int total)",
        "restart(QString program_path)",
        "emit_signal()",
        "emit_task_finish()",
        "special(int a)",
        "special(int i,int total)",
        "saveLog()",
        "translate(int language)",
        "autoTranslate()",
        "log(QString a)",
    };
    const QMetaObject *meta = dialog->metaObject();
    // methodOffset() skips what the base classes bring, so just the dialog's own methods are
    // counted; an extra one fails here before any name is compared.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        QStringList parameters;
        for (int p = 0; p < method.parameterCount(); ++p)
            parameters << QString(method.parameterTypes()[p]) + " " + method.parameterNames()[p];
        const QString text = method.name() + "(" + parameters.join(",") + ")";
        // qint64 is a typedef that the meta-object spells out: "updateDataReadProgress(qint64
        // a,qint64 b)" is compared as "updateDataReadProgress(qlonglong a,qlonglong b)".
        QCOMPARE(text, QString(expected[i]).replace("qint64", "qlonglong")); // moc's normal form
        // Entries 0 to 4 are the signals, the last of them toAutoRun().
        const bool is_signal = i < 5;
        QCOMPARE(method.methodType() == QMetaMethod::Signal, is_signal);
        // Entries 5 to 7, the two progress slots and show_finished(), are private; the others must
        // not be.
        const bool is_private = i >= 5 && i <= 7;
        QCOMPARE(method.access() == QMetaMethod::Private, is_private);
    }
}

void Tst_Dialog::message_lines()
{
    dialog->tips("Update start...");
    dialog->tips();
    dialog->tips(QStringList({"one", "two", "three"}));
    dialog->tips("first\nsecond");
    const QStringList lines = pane()->toPlainText().split('\n');
    // One line, one empty line, three from the list and two from the text with a line break: 1 + 1
    // + 3 + 2 = 7.
    QCOMPARE(lines.size(), 7);
    // The six lines that carry a stamp. Each list element gets its own, while a line break inside
    // one message does not start a new one.
    const QStringList messages{"Update start...", "", "one", "two", "three", "first"};
    for (int i = 0; i < messages.size(); ++i) {
        const auto match = stamped_line.match(lines[i]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(match.captured(1), messages[i]);
    }
    // The empty message still has its stamp and the space after it; only the text is missing.
    QVERIFY(lines[1].endsWith(' '));
    // The second half of "first\nsecond" stands without a stamp, so a reader of the log cannot
    // count on one at the start of each line.
    QCOMPARE(lines[6], QString("second"));

    dialog->clear();
    QVERIFY(pane()->toPlainText().isEmpty());
}

void Tst_Dialog::log_directory_rule_data()
{
    // One level above the executable's folder, one more when that folder's name lacks the
    // product's: the root's log/ with the usual layout, the folder above the root when the root's
    // name does not carry the product's.
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("in_bin");
    QTest::addColumn<bool>("above_root");
    QTest::newRow("root carries the name") << "Demo" << false << false;
    // From Update/bin one level up is Update, which lacks "Demo", so the rule climbs once more and
    // reaches the root.
    QTest::newRow("executable in bin") << "Demo" << true << false;
    // From Update one level up is the root, named after Demo. It lacks "Other", so the rule climbs
    // past it and the log lands beside the installation.
    QTest::newRow("root without the name") << "Other" << false << true;
    // The extra level of bin makes up for the extra climb: Update lacks "Other", the next level is
    // the root, and the name is not tested again there.
    QTest::newRow("root without the name, executable in bin") << "Other" << true << false;
    QTest::newRow("no product name") << "" << false << false;
}

void Tst_Dialog::log_directory_rule()
{
    QFETCH(QString, product);
    QFETCH(bool, in_bin);
    QFETCH(bool, above_root);
    // The dialog from init() already exists at this point, so the product name has to be read
    // later than its construction.
    box->write("Config/update.ini", "[Current]\nName=" + product.toUtf8() + "\n");
    // Only the path counts for the rule; no executable has to be there, and the bin folder is not
    // created.
    dialog->set_application_dir(box->updater_dir() + (in_bin ? "/bin" : ""));
    dialog->tips("a line");
    dialog->saveLog();
    const QString log_dir = above_root ? QFileInfo(box->root()).path() + "/log" : box->root() + "/log";
    const QStringList logs = QDir(log_dir).entryList({"*_update.log"}, QDir::Files);
    QCOMPARE(logs.size(), 1);
    // The last message ends the file, with no line end after it.
    QVERIFY(read_file(log_dir + "/" + logs.first()).endsWith("a line"));
    QDir(log_dir).removeRecursively();
}

void Tst_Dialog::save_log()
{
    // The installation root's folder name carries the product name, so the log goes below it.
    box->write_update_ini(own_edition(1), "http://127.0.0.1:1");
    dialog->set_application_dir(box->updater_dir());
    // Text outside ASCII, so that an encoding other than UTF-8 would show in the byte comparison
    // below.
    dialog->tips(QString::fromUtf8("下载完成"));
    // The caret may stand elsewhere, and the typed text would then land in the middle of a
    // message.
    pane()->moveCursor(QTextCursor::End);
    QTest::keyClicks(pane(), "typed by hand");
    // Taken before saving, so the file is compared with what the user saw at that moment.
    const QString text = pane()->toPlainText();
    dialog->saveLog();

    const QStringList saved_logs = QDir(box->root() + "/log").entryList(QDir::Files);
    QCOMPARE(saved_logs.size(), 1);
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d_\\d\\d_\\d\\d_\\d\\d_update\\.log$")
                .match(saved_logs[0])
                .hasMatch());
    const QByteArray bytes = box->read("log/" + saved_logs[0]);
    // The log is the pane's text as it stands, what was typed by hand included, and not a separate
    // record of the messages.
    QCOMPARE(bytes, text.toUtf8());
    QVERIFY(bytes.contains("typed by hand"));
    QVERIFY(!bytes.endsWith('\n'));
    QVERIFY(!bytes.startsWith("\xef\xbb\xbf"));
}

void Tst_Dialog::scaled_window()
{
    // Run again with QT_SCALE_FACTOR set (a ctest entry of its own): the fixed form keeps its
    // 800 x 400 in device-independent pixels and is drawn in as many more device pixels.
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    // In an ordinary run the variable is unset, which converts to 0, and the test is skipped, not
    // passed.
    if (scale <= 1.0)
        QSKIP("run with QT_SCALE_FACTOR above 1 (the tst_dialog_scaled entries)");
    dialog->show();
    QCOMPARE(dialog->size(), QSize(800, 400));
    QCOMPARE(dialog->minimumSize(), QSize(800, 400));
    const QPixmap shot = dialog->grab();
    QCOMPARE(shot.devicePixelRatio(), scale);
    // At a scale of 1.5 the picture must be 1200 x 600 device pixels, while size() and the
    // geometries stay at their unscaled values.
    QCOMPARE(shot.size(), QSize(qRound(800 * scale), qRound(400 * scale)));
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->geometry(), QRect(630, 20, 112, 34));
    QVERIFY(shot.save(box->temp_path() + "/scaled.png"));
}

void Tst_Dialog::accessible_names()
{
    // These widgets have no caption that a screen reader could use, so they need a name of their
    // own. The buttons below already have their text and need only a description.
    for (const char *name : {"progressBar_current", "progressBar_total", "plainTextEdit", "lineEdit"})
        QVERIFY2(!dialog->findChild<QWidget *>(name)->accessibleName().isEmpty(), name);
    for (const char *name : {"pushButton", "pushButton_clear", "pushButton_dir"})
        QVERIFY2(!dialog->findChild<QWidget *>(name)->accessibleDescription().isEmpty(), name);
}

void Tst_Dialog::special_ignores_other_codes()
{
    // Only the update check's code (-1) leads to the verdict.
    QFile::remove(box->root() + "/Config/update.ini");
    // The settings file is gone, so a code that wrongly led on to the verdict would have no
    // edition to work with and should leave a message or a finished run behind.
    dialog->special(0);
    dialog->special(5);
    // Joined first, so that a list holding a single empty line still counts as nothing written.
    QVERIFY(messages_of(*dialog).join(QString()).isEmpty());
    QVERIFY(!dialog->update_run()->is_finished());
}

void Tst_Dialog::modal_boxes_are_answered()
{
    // log() returns only when its box is closed, so the answer must be waiting already. It serves
    // one box, and open_dir() needs a second call.
    answer_next_modal();
    dialog->log("hello");
    answer_next_modal();
    dialog->open_dir();
    QVERIFY(!QApplication::activeModalWidget());
}

void Tst_Dialog::download_button()
{
    QTemporaryDir site;
    // The name holds a space, so the address has to carry it as %20 while the saved file must not.
    write_file(site.path() + "/dir/file name.bin", "fetched by hand");
    Local_Nginx nginx(site.path());
    QString error;
    QVERIFY2(nginx.start(&error), qPrintable(error));
    // A scheme other than http or https is refused with a message, and the next click must work as
    // usual after it.
    dialog->findChild<QLineEdit *>("lineEdit")->setText("ftp://127.0.0.1/a.bin");
    QTest::mouseClick(dialog->findChild<QPushButton *>("pushButton"), Qt::LeftButton);
    QVERIFY(has_message(*dialog, "Unvalid url style! (should be http or https)"));

    // The message and the file name below both show the decoded form, "file name.bin".
    dialog->findChild<QLineEdit *>("lineEdit")->setText(nginx.base_url() + "/dir/file%20name.bin");
    QTest::mouseClick(dialog->findChild<QPushButton *>("pushButton"), Qt::LeftButton);
    QTRY_VERIFY(has_message(*dialog, "file name.bin download finished!"));
    // The download lands in a Download folder inside the updater directory, which is both the
    // current and the application directory here.
    QCOMPARE(box->read("Update/Download/file name.bin"), QByteArray("fetched by hand"));
    // The bar goes back to 0 after a finished download; it does not stay full.
    QCOMPARE(dialog->findChild<QProgressBar *>("progressBar_current")->value(), 0);
}

void Tst_Dialog::shows_a_run_data()
{
    QTest::addColumn<bool>("file_served");
    QTest::newRow("updated") << true;
    QTest::newRow("download fails") << false;
}

void Tst_Dialog::shows_a_run()
{
    QFETCH(bool, file_served);
    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    QVERIFY2(nginx.start(&error), qPrintable(error));
    Release_Site release(site.path());
    // A main program the platform can start: the exit status tells whether it was.
    const QString main_program = linux_file_rules ? "bin/app" : "bin/app.bat";
    const QByteArray main_text = linux_file_rules ? "#!/bin/sh\npwd > started.txt\n" : "@cd > started.txt\r\n";
    // File 0 is the same as the installed one and needs no download; file 1 is new. So exactly one
    // file is fetched, and it is the one that the failing row takes away.
    release.add("/" + main_program, main_text);
    release.add("/data/new.txt", "new");
    release.publish("Demo", own_platform(), own_edition(2), nginx.base_url());
    // Removed after publishing, so the manifest still lists it and the failure comes from the
    // download, not from the check of the manifest.
    if (!file_served)
        QFile::remove(site.path() + "/files/1/new.txt");
    box->write(main_program, main_text);
    box->write_update_ini(own_edition(1), nginx.base_url());

    // A window made after the settings exist, as at start-up; the timer starts the run.
    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir());
    dialog->show();
    // Collects the values of the total bar. The signal comes only when the value changes, so
    // repeated settings of the same value do not appear.
    QList<int> total;
    connect(dialog->findChild<QProgressBar *>("progressBar_total"), &QProgressBar::valueChanged, this,
            [&total](int value) { total.append(value); });
    const QString end =
        file_served ? "Update progress finished."
                    : "The update could not be completed because download file 1 failed. The installation was not "
                      "changed.";
    QTRY_VERIFY_WITH_TIMEOUT(has_message(*dialog, end), 20000);
    // Both files are checked even in the failing row, because the file that cannot be fetched is
    // the second one.
    QVERIFY(has_in_order(messages_of(*dialog), {"[AutoCheck]", "Ready to update...", "[Main-Update-Prepare]",
                                                "[Checking]: 1/2", "[Checking]: 2/2", end}));
    QVERIFY(dialog->findChild<QProgressBar *>("progressBar_total")->isVisibleTo(dialog.get()));
    // The buttons are hidden after a successful run and available after a failed one, when the
    // window stays open for the user.
    QCOMPARE(dialog->findChild<QPushButton *>("pushButton")->isVisibleTo(dialog.get()), !file_served);
    // A failed run saves its log too, and neither outcome writes a second one.
    QCOMPARE(QDir(box->root() + "/log").entryList(QDir::Files).size(), 1);
    QCOMPARE(dialog->exit_status(), file_served ? 0 : 1);
    if (file_served) {
        // With two files each has half of the bar. It stops in the middle of each half, at 25 and
        // 75, and then at 100.
        QCOMPARE(total, QList<int>({25, 75, 100}));
        if (linux_file_rules)                                     // the main program is a shell script
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 3000); // closes a second after the hand-back
    } else {
        // Longer than the second after which a successful run closes the window, so a close
        // scheduled by mistake would be seen.
        QTest::qWait(1300);
        QVERIFY(dialog->isVisible());
    }
}

namespace {

// Answers the next question box with `button`; false when none came.
void answer_question(QMessageBox::StandardButton button, bool *asked)
{
    // Must be armed before the call that asks, like answer_next_modal(). `asked` is written when
    // the timer fires, so the caller's variable has to live until then; the result comes back
    // through it, as the function returns nothing.
    QTimer::singleShot(50, [button, asked] {
        // Only a message box is answered; with another modal widget in front it keeps waiting and
        // tries again after 50 ms.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            *asked = true;
            box->button(button)->click();
        } else {
            answer_question(button, asked);
        }
    });
}

} // namespace

void Tst_Dialog::close_during_download_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("the user stops") << true;
    QTest::newRow("the user goes on") << false;
}

void Tst_Dialog::close_during_download()
{
    QFETCH(bool, stop);
    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    QVERIFY2(nginx.start(&error), qPrintable(error));
    Fault_Server faults;
    // The stalled reply keeps the download under way for as long as the test needs; a normal reply
    // could be complete before the window is closed.
    faults.route("/slow/big.bin", {200, QByteArray(100000, 'x'), Fault_Server::Mode::Stall, {}});
    Release_Site release(site.path());
    release.add("/bin/app", "#!/bin/sh\n");
    // The release holds the same bytes as the stalled route, so the manifest's entry is valid and
    // only the address is exchanged below.
    release.add("/data/big.bin", QByteArray(100000, 'x'));
    release.publish("Demo", own_platform(), own_edition(2), nginx.base_url());
    // Written over the manifest that publish() has just made, so it has to come after it. File 1
    // then points to the stalling server and everything else to nginx.
    write_file(site.path() + "/update/latest/inf_Demo_" + own_platform() + ".ini",
               release.manifest(own_edition(2), nginx.base_url())
                   .replace(release.url_of(1, nginx.base_url()), faults.base_url() + "/slow/big.bin")
                   .toUtf8());
    // Identical to the published main program, so big.bin is the one file to download.
    box->write("bin/app", "#!/bin/sh\n");
    box->write_update_ini(own_edition(1), nginx.base_url());
    // Leaves out the scratch area and the logs, which a stopped run may change; the rest must come
    // out byte for byte the same.
    const auto before = Sandbox::installed(box->root());

    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir());
    dialog->show();
    // The close has to fall into the download. This message announces it, and the stall keeps it
    // from ending.
    QTRY_VERIFY_WITH_TIMEOUT(has_message(*dialog, "Download file 1 to: " + box->root() + "/data/big.bin"),
                             10000);
    bool asked = false;
    // close() asks its question before it returns, so the answer is set up first.
    answer_question(stop ? QMessageBox::Yes : QMessageBox::No, &asked);
    dialog->close();
    QVERIFY(asked);
    // "No" refuses the close: the window stays and the run goes on. That run is still waiting for
    // the stalled file when the test ends, and cleanup() destroys the dialog with it.
    QCOMPARE(dialog->isVisible(), !stop);
    QCOMPARE(dialog->stopped_by_user(), stop);
    QCOMPARE(dialog->update_run()->is_running(), !stop);
    if (stop) {
        // Stopping during a download happens before anything is moved into place, so there is
        // nothing to undo.
        QCOMPARE(Sandbox::installed(box->root()), before);
        QVERIFY(box->last_log().contains("Update stopped by the user. The installation was not changed."));
    }
}

void Tst_Dialog::close_during_install()
{
    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    QVERIFY2(nginx.start(&error), qPrintable(error));
    Release_Site release(site.path());
    release.add("/bin/app", "#!/bin/sh\n");
    // With the main program unchanged these three are the files to install, so move index 1 is the
    // second of three and one more is still to come.
    for (int n = 0; n < 3; ++n)
        release.add(QString("/data/%1.txt").arg(n), "new " + QByteArray::number(n));
    release.publish("Demo", own_platform(), own_edition(2), nginx.base_url());
    box->write("bin/app", "#!/bin/sh\n");
    box->write_update_ini(own_edition(1), nginx.base_url());

    dialog = std::make_unique<Update_Dialog>();
    dialog->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    dialog->show();
    // The user closes the window while the second file is moved in (the moves run on a thread of
    // their own, and wait here until the window has taken the close). The steps after the install
    // take their time, as on a busy disk.
    bool accepted = true;
    Update_Dialog *window = dialog.get();
    // Called at the named points of the install, for the moves on the install's thread. The
    // handler has to be set before the event loop runs, since the timer may start the run from
    // then on.
    dialog->update_run()->set_checkpoint([&accepted, window](const QString &point, int index) {
        if (point == "move" && index == 1)
            QMetaObject::invokeMethod(
                window,
                [&accepted, window] {
                    // Sent by hand so that the event can be looked at afterwards: a close that is
                    // put off leaves it ignored. The call is queued to the window's thread and
                    // waited for; made from that thread itself, such a blocking call would
                    // deadlock.
                    QCloseEvent close;
                    QCoreApplication::sendEvent(window, &close);
                    accepted = close.isAccepted();
                },
                Qt::BlockingQueuedConnection);
        // Leaves up to eight turns of the 50 ms timer below to notice a question, should one
        // appear after the files are in.
        if (point == "permission")
            QThread::msleep(400);
        return true;
    });
    QString asked;
    QTimer answer;
    // Answers "No" to any question, so that an unwanted one shows up as a recorded title and not
    // as a test that hangs.
    connect(&answer, &QTimer::timeout, this, [&asked] {
        if (auto *message = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            asked = message->windowTitle();
            message->button(QMessageBox::No)->click();
        }
    });
    answer.start(50);
    QTRY_VERIFY_WITH_TIMEOUT(has_message(*dialog, "Update progress finished."), 10000);
    QVERIFY(!accepted); // it waited for the install
    // The last file is in place, so the close request did not cut the moves short.
    QCOMPARE(box->read("data/2.txt"), QByteArray("new 2"));
    QTRY_VERIFY(!dialog->isVisible()); // and then closed, without asking: the user had asked to close
    // Still empty: no message box came up, neither at the close request nor when the window closed
    // later.
    QCOMPARE(asked, QString());
    // The update ran to its end, so the request counts as a delayed close and not as a stop.
    QVERIFY(!dialog->stopped_by_user());
}

void Tst_Dialog::missing_main_program_box()
{
    // The box comes once the run has written its lines; the test answers it.
    QString shown;
    QTimer answer;
    // A repeating timer, not answer_next_modal(), because the box's title and text have to be read
    // before it is closed.
    connect(&answer, &QTimer::timeout, this, [&shown] {
        if (auto *message = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown = message->windowTitle() + "|" + message->text();
            message->close();
        }
    });
    answer.start(50);
    // This sandbox has no bin/app, so the start must fail on the missing file.
    dialog->restart(box->root() + "/bin/app");
    // Polls with the event loop running, so it does not matter whether the box opens inside
    // restart() or after it.
    QTRY_COMPARE(shown, QString("Update error!|Missing key file!"));
    const QStringList lines = messages_of(*dialog);
    // The announcement and the path are logged even though the start fails, and the box adds no
    // line after them.
    QCOMPARE(lines.mid(lines.size() - 2),
             QStringList({"Ready to start the main program...", box->root() + "/bin/app"}));
    dialog->show();
    // A successful start closes the window after about a second; 1.3 seconds are enough to see
    // that this one does not.
    QTest::qWait(1300);
    QVERIFY(dialog->isVisible()); // no close is scheduled
}

// Widgets need a full QApplication, so this program needs a window platform to run on, unlike a
// guiless test.
QTEST_MAIN(Tst_Dialog)
#include "tst_dialog.moc"
