#include "dialog/update_dialog.h"

#include "engine/progress_meter.h"
#include "engine/transfer.h"
#include "engine/update_run.h"
#include "support/qt_compat.h"
#include "support/settings.h"
#include "ui_update_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QSaveFile>
#include <QSettings>
#include <QTimer>

// The picture and icon live in the window library's resources, which a static library must
// register itself.
static void init_resources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

// Percent of a / b truncated toward zero, or -1 when it does not fit a 0..100 bar.
int bar_value(double percent)
{
    if (!(percent >= 0.0 && percent <= 100.0))
        return -1;
    return int(percent);
}

} // namespace

Update_Dialog::Update_Dialog(QWidget *parent) : QDialog(parent), ui(new Ui::Update_Dialog)
{
    application_dir = QCoreApplication::applicationDirPath();
    init_resources();
    ui->setupUi(this);
    setWindowIcon(QIcon(":/Resource/Update.png"));
    describe_for_screen_readers();

    QSettings config(settings_source(getConfigPath()), QSettings::IniFormat);
    use_utf8(config);
    language = config.value("UI/Language").toInt();

    ini();
    QTimer::singleShot(1000, this, SLOT(autoRun()));
}

Update_Dialog::~Update_Dialog()
{
    delete run;
    delete ui;
}

bool Update_Dialog::isWindows() const
{
    return run->is_windows();
}

void Update_Dialog::set_platform_test(bool (*test)())
{
    run->set_platform_test(test);
}

void Update_Dialog::set_transfer_timeout(int milliseconds)
{
    run->set_transfer_timeout(milliseconds);
}

void Update_Dialog::set_application_dir(const QString &dir)
{
    application_dir = dir;
    run->set_application_dir(dir);
}

bool Update_Dialog::may_close()
{
    if (!run->is_running())
        return true;
    const auto answer = QMessageBox::question(this, tr("Stop the update?"),
                                              tr("The update is still running. Stop it now? The installation "
                                                 "will stay as it is."),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes || !run->is_running())
        return answer == QMessageBox::Yes;
    user_stopped = true;
    run->stop();
    return true;
}

bool Update_Dialog::close_put_off()
{
    // Files are being moved in: the window closes once the install has finished or been undone
    // and the steps after it have run. The user has asked to close already: however long those
    // steps take (a busy disk), they are not asked whether to stop the run as well.
    if (!run->is_installing() && !(close_waiting && run->is_running()))
        return false;
    close_waiting = true;
    return true;
}

void Update_Dialog::closeEvent(QCloseEvent *event)
{
    if (close_put_off()) {
        event->ignore();
        QTimer::singleShot(100, this, &Update_Dialog::close);
        return;
    }
    if (!may_close()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void Update_Dialog::reject()
{
    if (close_put_off()) {
        QTimer::singleShot(100, this, &Update_Dialog::reject);
        return;
    }
    if (!may_close())
        return;
    QDialog::reject();
}

void Update_Dialog::showEvent(QShowEvent *event)
{
    autoTranslate();
    event->accept();
}

void Update_Dialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        describe_for_screen_readers();
    }
}

void Update_Dialog::describe_for_screen_readers()
{
    // Names and descriptions for assistive technology; nothing of them shows on the screen.
    ui->progressBar_current->setAccessibleName(tr("Current download"));
    ui->progressBar_current->setAccessibleDescription(
        tr("How much of the files being downloaded has arrived."));
    ui->progressBar_total->setAccessibleName(tr("Whole update"));
    ui->progressBar_total->setAccessibleDescription(tr("How much of the update is done."));
    ui->plainTextEdit->setAccessibleName(tr("Messages"));
    ui->plainTextEdit->setAccessibleDescription(tr("Every step of the update, one time-stamped line each."));
    ui->lineEdit->setAccessibleName(tr("Address to download"));
    ui->lineEdit->setAccessibleDescription(tr("An http or https address that the Download button fetches."));
    ui->pushButton->setAccessibleDescription(tr("Downloads the address into the Download folder."));
    ui->pushButton_clear->setAccessibleDescription(tr("Empties the messages."));
    ui->pushButton_dir->setAccessibleDescription(tr("Shows the folder of the last download."));
}

void Update_Dialog::ini()
{
    translate(language);
    web_ini_url = getTeamWeb() + "/update/latest/inf";
    download_dir = QDir::currentPath() + "/Download";
    task_number = 0;
    signal_code = -1;
    ui->progressBar_total->hide();
    setFixedSize(width(), height());

    QDir root(QDir::currentPath());
    root.cdUp();
    root_path = root.path();
    update_ini_path = root_path + "/Config/update.ini";

    connect(ui->pushButton, SIGNAL(clicked()), this, SLOT(download()));
    connect(ui->pushButton_clear, SIGNAL(clicked()), this, SLOT(clear()));
    connect(ui->pushButton_dir, SIGNAL(clicked()), this, SLOT(open_dir()));
    connect(this, SIGNAL(signal_restart(QString)), this, SLOT(restart(QString)));
    connect(this, SIGNAL(signal_update(QString)), this, SLOT(main_update(QString)));
    connect(this, SIGNAL(signal_special(int)), this, SLOT(special(int)));
    connect(this, SIGNAL(signal_special(int, int)), this, SLOT(special(int, int)));

    if (!run)
        show_run(new Update_Run(root_path));
}

void Update_Dialog::show_run(Update_Run *update_run)
{
    run = update_run;
    run->set_application_dir(application_dir);
    // The log of a run is the pane, with whatever the user typed into it.
    run->set_log_writer([this](const QString &path) { return write_pane(path); });
    connect(run, &Update_Run::lines, this, qOverload<QStringList>(&Update_Dialog::tips));
    // The current transfer; its file belongs to the transfer alone.
    connect(run, &Update_Run::transfer_started, this, [this] { reply = run->current_transfer(); });
    connect(run, &Update_Run::file_progress, this, &Update_Dialog::updateDataReadProgress);
    connect(run, &Update_Run::transfer_ended, this, &Update_Dialog::show_finished);
    connect(run, &Update_Run::transfer_ended, this, &Update_Dialog::emit_task_finish);
    connect(run, &Update_Run::total_progress, this, &Update_Dialog::updateTotalProgress);
    connect(run, &Update_Run::total_text, this,
            [this](const QString &text) { ui->progressBar_total->setFormat("%p% · " + text); });
    // The three hand-overs go through the window's own signals, wired by ini().
    connect(run, &Update_Run::web_ini_fetched, this, &Update_Dialog::emit_signal);
    connect(run, &Update_Run::update_due, this, &Update_Dialog::relay_update);
    connect(run, &Update_Run::restart_due, this, [this](const QString &program) {
        mirror_run_state();
        emit signal_restart(program);
    });
    // The box waits until the run has written its last lines, so the log holds them all first.
    connect(
        run, &Update_Run::main_program_missing, this,
        [this] {
            QMessageBox::information(this, "Update error!", "Missing key file!", QMessageBox::Ok,
                                     QMessageBox::NoButton);
        },
        Qt::QueuedConnection);
    connect(run, &Update_Run::main_program_started, this,
            [this] { QTimer::singleShot(1000, this, SLOT(close())); });
    connect(run, &Update_Run::finished, this, &Update_Dialog::run_finished);
}

int Update_Dialog::exit_status() const
{
    if (user_stopped)
        return 1;
    if (!run->is_finished())
        return 0;
    switch (run->outcome()) {
    case Run_Outcome::Up_To_Date:
    case Run_Outcome::Update_Available:
    case Run_Outcome::Held_Back:
        return 0;
    case Run_Outcome::Updated:
    case Run_Outcome::Rolled_Back:
        return run->handed_back() ? 0 : 1;
    case Run_Outcome::Refused:
    case Run_Outcome::Failed:
    case Run_Outcome::Stopped:
    case Run_Outcome::Busy:
        break;
    }
    return 1;
}

void Update_Dialog::mirror_run_state()
{
    name = run->product();
    edition = run->installed_edition();
    web_ini_name = run->web_ini_name();
    target_ini_path = run->target_ini_path();
    task_number = run->task_number();
    task_total = run->task_total();
}

void Update_Dialog::relay_update(const QString &manifest_path)
{
    mirror_run_state();
    ui->progressBar_total->show();
    emit signal_update(manifest_path);
    // A pass that stopped at once keeps the buttons; every other pass runs without them.
    if (run->is_finished() && run->outcome() != Run_Outcome::Updated)
        return;
    ui->pushButton->hide();
    ui->pushButton_clear->hide();
    ui->pushButton_dir->hide();
}

void Update_Dialog::run_finished(Run_Outcome outcome)
{
    mirror_run_state();
    // Another updater is at work: this window has nothing to do.
    if (outcome == Run_Outcome::Busy)
        QTimer::singleShot(3000, this, &Update_Dialog::close);
    if (outcome == Run_Outcome::Failed || outcome == Run_Outcome::Refused ||
        outcome == Run_Outcome::Stopped) {
        ui->pushButton->show();
        ui->pushButton_clear->show();
        ui->pushButton_dir->show();
    }
}

void Update_Dialog::autoRun()
{
    autoRun(update_ini_path, web_ini_url);
}

void Update_Dialog::autoRun(QString check_local, QString prefix)
{
    run->check(check_local, prefix);
    mirror_run_state();
}

void Update_Dialog::download(QString url, QString toDir)
{
    download(url, toDir, false);
}

void Update_Dialog::download()
{
    download(ui->lineEdit->text(), download_dir);
}

void Update_Dialog::download(QString url, QString toDir, bool isEmit)
{
    Q_UNUSED(isEmit)
    run->fetch(url, toDir);
    last_download_dir = run->last_download_dir();
}

void Update_Dialog::download(QString url, QString toDir, int code)
{
    // The code comes back through signal_special once the download has ended; only the update
    // check's (-1) has its signature checked and leads to the verdict.
    signal_code = code;
    run->fetch_web_ini(url, toDir, code == -1);
    last_download_dir = run->last_download_dir();
}

void Update_Dialog::download(QString url, QString toDir, int tast_number, int total)
{
    run->fetch_pass_file(url, toDir, tast_number, total);
    last_download_dir = run->last_download_dir();
    mirror_run_state();
}

void Update_Dialog::updateDataReadProgress(qint64 a, qint64 b)
{
    QProgressBar *bar = ui->progressBar_current;
    if (b <= 0) {
        // No length to measure against: the bar shows that something is going on, and how much.
        bar->setRange(0, 0);
        bar->setFormat(Progress_Meter::size_text(a));
        return;
    }
    bar->setRange(0, 100);
    // The files in flight: the percentage and the text are about the same bytes.
    bar->setFormat("%p% · " + tr("%1 of %2").arg(Progress_Meter::size_text(a), Progress_Meter::size_text(b)));
    const int value = bar_value(double(a) / double(b) * 100.0);
    if (value >= 0)
        bar->setValue(value);
}

void Update_Dialog::updateTotalProgress(int a, int b)
{
    const int value = bar_value(double(a) / double(b) * 100.0);
    if (value >= 0)
        ui->progressBar_total->setValue(value);
}

void Update_Dialog::show_finished()
{
    ui->progressBar_current->setRange(0, 100);
    ui->progressBar_current->setFormat("%p%");
    ui->progressBar_current->setValue(0);
    file = nullptr;
    reply = nullptr;
}

void Update_Dialog::emit_signal()
{
    emit signal_special(signal_code);
}

void Update_Dialog::emit_task_finish()
{
    mirror_run_state();
}

void Update_Dialog::special(int a)
{
    if (a == -1)
        run->verdict();
}

void Update_Dialog::special(int i, int total)
{
    run->step(i, total);
}

void Update_Dialog::main_update(QString filepath)
{
    run->open_pass(filepath);
}

void Update_Dialog::main_update_after()
{
    run->close_pass();
}

void Update_Dialog::restart(QString program_path)
{
    run->hand_back(program_path);
}
