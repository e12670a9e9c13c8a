#pragma once

#include "support/ini_file.h"
#include "support/md5_tool.h"
#include "support/message_line.h"
#include "support/permission_tool.h"
#include "support/result.h"

#include <QDialog>
#include <QStringList>
#include <QVector>

class QFileDevice;
class QTranslator;
class Transfer;
class Update_Run;
enum class Run_Outcome;

namespace Ui {
class Update_Dialog;
}

// The updater's one window. It shows an update run (Update_Run) as it happens: the run's lines in
// the message pane, its progress on the two bars, its hand-overs through the window's own signals,
// and what only a window has: the buttons, the boxes, the log of the pane and the language.
class Update_Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Update_Dialog(QWidget *parent = nullptr);
    ~Update_Dialog() override;

    bool isWindows() const;

    // Seams for tests: the platform test and the transfer time-out.
    void set_platform_test(bool (*windows_test)());
    void set_transfer_timeout(int milliseconds);
    // Where the executable lies; the log folder rule looks up from there.
    void set_application_dir(const QString &dir);
    Update_Run *update_run() const { return run; }

    // Writes the pane to a log file at `path`: its whole text, UTF-8, the platform's line ends,
    // none after the last line.
    Result write_pane(const QString &path);

    // Whether the user stopped an update by closing the window.
    bool stopped_by_user() const { return user_stopped; }
    // What the updater exits with once the window has closed: 1 after a failure, a refusal, a stop
    // or a main program that could not be started, 0 otherwise (up to date, updated, idle).
    int exit_status() const;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Closing (the close button, Esc) during an update asks first, then stops it cleanly.
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

signals:
    void signal_restart(QString program_path);
    void signal_update(QString target_ini);
    void signal_special(int a);
    void signal_special(int i, int total);
    void toAutoRun();

private slots:
    void updateDataReadProgress(qint64 a, qint64 b);
    void updateTotalProgress(int a, int b);
    void show_finished();

public slots:
    void ini();
    void clear();
    void tips(QString a);
    void tips(QStringList a);
    void tips();
    void open_dir();
    void autoRun(QString check_local, QString prefix);
    void autoRun();
    void main_update(QString filepath);
    void main_update_after();
    void download(QString url, QString toDir, bool isEmit);
    void download(QString url, QString toDir);
    void download();
    void download(QString url, QString toDir, int code);
    void download(QString url, QString toDir, int tast_number, int total);
    void restart(QString program_path);
    void emit_signal();
    void emit_task_finish();
    void special(int a);
    void special(int i, int total);
    void saveLog();
    void translate(int language);
    void autoTranslate();
    void log(QString a);

private:
    void show_run(Update_Run *update_run);
    void describe_for_screen_readers();
    void relay_update(const QString &manifest_path);
    void run_finished(Run_Outcome outcome);
    void mirror_run_state();
    bool may_close();
    // Whether a close comes too soon (files are being moved in, or were when it was first asked
    // for): it is tried again a little later.
    bool close_put_off();

    Ui::Update_Dialog *ui;
    Permission_Tool permission_tool;
    QFileDevice *file = nullptr;
    Transfer *reply = nullptr; // the current transfer, which holds its request and response
    Md5_Tool md5_tool;
    Ini_File ini_file;
    QString web_ini_url;
    QString name;
    QString edition;
    QString web_ini_name;
    QString update_ini_path;
    QString target_ini_path;
    QString root_path;
    QString download_dir;
    QString last_download_dir;
    int task_total = 0;
    int task_number = 0;
    int signal_code = -1;
    QVector<QStringList> local_files;
    int language = 0;

    Update_Run *run = nullptr;
    QTranslator *qt_translator = nullptr; // Qt's own texts in Chinese
    bool user_stopped = false;
    // The user asked to close while files were moved in: the window closes once the run has ended.
    bool close_waiting = false;
    QString application_dir;
    Line_Stamp stamp;
};
