#pragma once

#include "support/ini_file.h"
#include "support/md5_tool.h"
#include "support/permission_tool.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <QVector>

#include <memory>

class QFileDevice;
class QNetworkAccessManager;
class QNetworkReply;
class Digest_Ahead;
class Manifest;
class Staged_Install;
class Transfer;

namespace Ui {
class Update_Dialog;
}

// The updater's one window and the owner of an update run: it sequences the check, the
// manifest verdict, the per-file steps, the install and the hand-back, and reports every step.
class Update_Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Update_Dialog(QWidget *parent = nullptr);
    ~Update_Dialog() override;

    bool isWindows() const;

    // Seams for tests: the platform test, the network manager and the transfer time-out.
    void set_platform_test(bool (*windows_test)());
    QNetworkAccessManager *network_manager() const { return network; }
    void set_transfer_timeout(int milliseconds) { transfer_timeout_ms = milliseconds; }
    // Where the executable lies; the language and log rules look up from there.
    void set_application_dir(const QString &dir) { application_dir = dir; }

    // Writes the lines still waiting for the pane. Lines reach the pane in batches, since one
    // append per line would cost more than the update pass itself.
    void flush_messages();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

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
    enum class Variant
    {
        Plain,
        Code,
        Pass_File,
        Signature
    };

    Transfer *start_transfer(const QString &url, const QString &toDir, Variant variant);
    Transfer *finished_transfer() const;
    QString manifest_value(const QString &section, const QString &key);
    void verify_web_ini();
    void check_signature(Transfer *signature_transfer);
    QString signature_refusal(Transfer *signature_transfer);
    void refuse_update(const QStringList &lines);
    // Checks a downloaded file against its manifest entry and stages it for the install.
    bool accept_staged_file(int entry, const QString &staged_path, const QString &received_md5);
    void install_staged_files();
    void stop_pass(const QString &reason);
    void end_pass();
    void start_local_digests();
    void yield_to_window(int i, int total);
    QString wrong_manifest_message(bool encrypted) const;

    Ui::Update_Dialog *ui;
    Permission_Tool permission_tool;
    QFileDevice *file = nullptr;
    QNetworkReply *reply = nullptr;
    Md5_Tool md5_tool;
    Ini_File ini_file;
    QString web_ini_url;
    QString name;
    QString edition;
    QString web_ini_name;
    QString web_ini_source; // the URL the web ini came from; its signature lies beside it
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

    QNetworkAccessManager *network = nullptr;
    bool (*windows_test)() = nullptr;
    int transfer_timeout_ms;
    QString application_dir;
    std::unique_ptr<Manifest> manifest; // one parsed copy of the web ini for the whole pass
    std::unique_ptr<Staged_Install> staging;
    std::unique_ptr<Digest_Ahead> local_digests;
    QStringList pending_lines;
    QString stamp; // the time stamp of the current second
    qint64 stamp_second = -1;
    bool pass_stopped = false;
    QElapsedTimer slice; // keeps long runs of unchanged entries from freezing the window
};
