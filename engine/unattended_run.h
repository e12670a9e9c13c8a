#pragma once

#include "engine/release_preview.h"
#include "engine/transfer_pool.h"
#include "engine/update_run.h"

#include "support/message_line.h"
#include <QObject>

#include <QStringList>

class QTextStream;

// An update run with nobody at the screen: every line goes, time-stamped as in the window, to a
// text stream, the log is saved where the window would save it, and the run ends with an exit
// status.
class Unattended_Run : public QObject
{
    Q_OBJECT

public:
    enum class Mode
    {
        Check,    // compare the editions only: 0 up to date, 10 update available, 1 failure
        Update,   // the whole update: 0 updated or up to date, 1 failure, refusal or stop
        Rollback, // back to the edition the last update replaced: 0 done, 1 nothing rolled back
    };

    // `updater_dir` is the updater's working directory (its parent is the installation root).
    Unattended_Run(Mode mode, const QString &updater_dir, QTextStream &out, QObject *parent = nullptr);
    ~Unattended_Run() override { flush_lines(); }

    Update_Run &run() { return update; }
    void set_start_main_program(bool on) { update.set_start_main_program(on); }

    static int exit_code(Mode mode, Run_Outcome outcome, bool handed_back);

public slots:
    void start();

signals:
    void done(int exit_code);

private:
    void print(const QString &text);
    void print_stamped(const QString &line_stamp, const QString &text);
    void flush_lines();
    void finish(Run_Outcome outcome, const QString &reason);
    void tell_notes(const QStringList &first_lines, const QString &problem);

    Mode mode;
    QString updater_dir;
    QTextStream &out;
    Update_Run update;
    Transfer_Pool notes_pool;
    Release_Preview preview;
    Line_Stamp stamp;
    bool flush_due = false;
    // Printed lines not yet handed to `out`: as bytes when it writes UTF-8 to a device, since a
    // pass prints a quarter of a million lines and the stream's encoding costs more than a copy.
    const bool raw_utf8;
    QString waiting;
    QByteArray waiting_bytes;
    Stamped_Bytes stamped;
    Run_Outcome check_outcome = Run_Outcome::Up_To_Date;
};
