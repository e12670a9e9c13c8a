#pragma once

#include "engine/manifest_fetch.h"
#include "engine/run_log.h"
#include "engine/run_record.h"
#include "engine/staged_install.h"
#include "support/message_line.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

class Digest_Cache;
class Manifest;
class QLockFile;
class Transfer;
class Transfer_Pool;
class Update_Pass;
struct Pass_Result;

// How a run ended.
enum class Run_Outcome
{
    Up_To_Date,       // the published edition is the installed one
    Update_Available, // a check-only run found a new, usable edition
    Rolled_Back,      // the edition the last update replaced is installed again
    Held_Back,        // a new edition is published, but not for this installation yet (a gradual
                      // release that has not reached it, or an edition rolled back here)
    Updated,          // the new edition is installed
    Refused,          // the manifest is broken or untrusted; nothing was changed
    Failed,           // settings, network or install failure; nothing was changed
    Stopped,          // stopped on request; nothing was changed
    Busy,             // another updater is at work on the installation; nothing was changed
};

// One run of the updater, from reading the installation's settings to the hand-back of the main
// program: check, manifest, verdict, pass, hand-back, outcome. It owns the parts that do the work
// (the transfer pool, the manifest's fetch, the pass, the log and the record) and is the only one
// that speaks for the run: every message line, the progress and the outcome go out through its
// signals, and any view (the window, a console) shows them.
//
// The steps are public so that a view can carry the run on itself at the three hand-overs
// (web_ini_fetched, update_due, restart_due); chain_steps() connects them straight instead.
class Update_Run : public QObject
{
    Q_OBJECT

public:
    // `root_path` is the installation root (Config, TEMP, log and the suite's files lie below it).
    explicit Update_Run(const QString &root_path, QObject *parent = nullptr);
    ~Update_Run() override;

    // Seams: the Windows/Linux test and the idle time-out of transfers.
    void set_platform_test(bool (*windows_test)());
    void set_transfer_timeout(int milliseconds);
    // A transfer slower than `bytes_per_s` on average over `window_ms` fails.
    void set_speed_floor(qint64 bytes_per_s, int window_ms);
    // A check-only run ends at the verdict and changes nothing.
    void set_check_only(bool on) { check_only = on; }
    // A repair compares every file with the published edition, the current one included, and
    // trusts no remembered digest.
    void set_repair(bool on) { repair = on; }
    // A roll back returns to the edition the last update replaced instead of updating: no
    // manifest is fetched.
    void set_rollback(bool on) { rollback = on; }
    // Whether the hand-back starts the main program (true by default).
    void set_start_main_program(bool on) { start_main_program = on; }
    // Where the executable lies (the application's directory by default): the log folder is
    // found from there.
    void set_application_dir(const QString &dir) { application_dir = dir; }
    // Writes the log at a path; by default the run writes its own lines. A window writes its pane
    // instead, which also holds what the user typed.
    using Log_Writer = std::function<Result(const QString &path)>;
    void set_log_writer(Log_Writer writer) { log_writer = std::move(writer); }
    // Takes every line as it is said, with its stamp in the log, ahead of the line() signal: a
    // console's copy of the lines without a signal for each (a pass says five for every file).
    using Line_Echo = std::function<void(const QString &stamp, const QString &text)>;
    void set_line_echo(Line_Echo echo) { line_echo = std::move(echo); }
    // A test seam: called at each point of an install and of the permission step; returning false
    // stops the run dead there, as a crash would.
    void set_checkpoint(Staged_Install::Checkpoint checkpoint) { install_checkpoint = std::move(checkpoint); }
    // Carries each hand-over straight on to the next step, for runs without a window.
    void chain_steps();
    // Hands the lines written since the last call to `lines` at once. The run does so once per turn
    // of the event loop and before every hand-over, so a view is never behind by more than a turn.
    void flush_lines();

    Transfer_Pool *transfers() const { return pool; }
    bool is_windows() const { return windows_test(); }
    QString root_path() const { return root; }

    // What the run has learned so far.
    QString product() const { return name; }
    QString installed_edition() const { return edition; }
    QString published_edition() const { return web_edition; }
    QString web_ini_name() const { return manifest_name; }
    QString target_ini_path() const { return manifest_path; }
    // The published manifest once it has passed its checks (null before, and after a refusal).
    const Manifest *checked_manifest() const { return manifest.get(); }
    QString last_download_dir() const { return last_dir; }
    int task_number() const { return current_entry; }
    int task_total() const { return entry_total; }
    // Local files the pass read (not taken from the digest cache).
    int files_digested() const;
    // Bytes that came over the network so far (manifest, signature and files, in whatever form).
    qint64 bytes_over_network() const;
    Transfer *current_transfer() const { return current; }

    // Whether the hand-back did its part: the main program started, or was not to be started.
    bool handed_back() const { return hand_back_done; }
    // The log this run saved, and its record in the working area (empty until written).
    QString log_path() const { return saved_log; }
    QString record_path() const { return record_file; }
    const Run_Record &run_record() const { return record; }
    // "Summary: edition L0001 updated to L0002, 8 files replaced, ..." once the run has ended.
    QString summary_line() const;
    // Where a log saved now goes.
    QString planned_log_path() const;

    bool is_finished() const { return done; }
    // Between the start of the check and the run's end.
    bool is_running() const { return clock.isValid() && !done; }
    bool is_stopping() const { return stopping; }
    // While files are being moved into the installation nothing stops the run: the install
    // finishes (or is undone) first.
    bool is_installing() const { return installing; }
    Run_Outcome outcome() const { return result; }
    QString outcome_reason() const { return reason; }

public slots:
    // The check: reads the settings at `update_ini_path`, decides the platform and fetches the web
    // ini from `prefix` + "_<Name>_<win|linux>.ini".
    void check(const QString &update_ini_path, const QString &prefix);
    // A download into `dir` that nothing follows (the window's Download button).
    void fetch(const QString &url, const QString &dir);
    // The web ini's download; web_ini_fetched() follows a success, once its signature is checked
    // (`verify`).
    void fetch_web_ini(const QString &url, const QString &dir, bool verify = true);
    // One file of the pass, number `entry` of `total`.
    void fetch_pass_file(const QString &url, const QString &dir, int entry, int total);
    // The verdict on the fetched web ini.
    void verdict();
    // The update pass over the manifest at `manifest_path`.
    void open_pass(const QString &manifest_path);
    void step(int entry, int total);
    void close_pass();
    // Starts the main program at `program_path`.
    void hand_back(const QString &program_path);
    // Stops whatever is in flight; the installation stays as it was.
    void stop();

signals:
    // Each line as it is written, and the same lines in batches: a view that shows them appends
    // a batch at once, which costs about as much as one line alone.
    void line(const QString &text);
    void lines(const QStringList &texts);
    void transfer_started();
    void file_progress(qint64 received, qint64 total);
    void transfer_ended();
    void total_progress(int done, int total);
    // What the pass has fetched of what it has to fetch (patches and compressed files at their own
    // sizes), speed and time left: "31.2 of 118 MB · 4.1 MB/s · 21 s left".
    void total_text(const QString &text);
    // Hand-overs.
    void web_ini_fetched();
    void update_due(const QString &manifest_path);
    void restart_due(const QString &program_path);
    // Hand-back results the view shows.
    void main_program_missing(const QString &program_path);
    void main_program_started(const QString &program_path);
    void finished(Run_Outcome outcome, const QString &reason);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    // How a run's ending is told: the endings the window always had say nothing more and keep no
    // log; the endings of what the updater detects or refuses beyond them say that the suite is
    // unchanged and save the log.
    enum class Ending
    {
        Quiet,
        Reported
    };

    void say(const QString &text);
    // The first lines_per_turn of the lines waiting, handed on.
    void hand_on_share();
    static constexpr int lines_per_turn = 1000;
    static constexpr int max_waiting_lines = 8 * lines_per_turn;
    void hand_on_some_lines();
    // A line for the run record alone, not for the window or the log.
    void note(const QString &text);
    bool take_lock();
    // Far more than a lock's holder, its name and its host take.
    static constexpr qint64 lock_size_limit = 64 * 1024;
    // Removes a lock no live updater can hold: one too large to be a lock, one that names no
    // holder, or one that names another program.
    void clear_foreign_lock(const QString &lock_path);
    // Keeps the log of a run that died before saving it, and starts streaming this run's lines.
    void start_log();
    void recover_interrupted_install();
    void describe_installation();
    void web_ini_arrived(const Manifest_Fetch::Outcome &outcome);
    Transfer *start_view_transfer(const QString &url, const QString &dir);
    void show_transfer(Transfer *transfer);
    void make_pass();
    void pass_concluded(const Pass_Result &pass_result);
    void refuse(const QStringList &lines);
    void save_log(const QString &path);
    void write_record();
    void end_run(Run_Outcome outcome, const QString &why = QString(), Ending ending = Ending::Reported);
    QString wrong_manifest_message(bool encrypted) const;
    // Why the published edition is not taken now (empty when it is): rolled back here before, or
    // released gradually to a share of installations this one is not among yet.
    QString held_back_because();
    void roll_back();
    // Transfers a pass keeps in flight: Current/Parallel of update.ini, or the build's default.
    int parallel_transfers() const;

    QString root;
    QString update_ini_path;
    QString application_dir;
    bool (*windows_test)();
    bool check_only = false;
    bool rollback = false;
    bool repair = false;
    bool start_main_program = true;
    Staged_Install::Checkpoint install_checkpoint;

    Transfer_Pool *pool;
    Manifest_Fetch *manifest_fetch = nullptr;
    std::unique_ptr<Manifest> manifest; // one parsed copy of the web ini for the verdict and the pass
    // The digest cache, read on a thread of its own while the manifest is read and checked: the
    // pass needs both, and neither depends on the other.
    std::shared_ptr<Digest_Cache> cache_ahead;
    std::thread cache_loader;
    void load_cache_ahead();
    std::shared_ptr<Digest_Cache> loaded_cache();
    std::unique_ptr<Update_Pass> pass;
    Transfer *current = nullptr; // the transfer the window's file bar shows

    QString name;
    QString edition;
    QString web_edition;
    QString platform_word;
    QString manifest_name;
    QString manifest_source; // the URL the web ini came from; its signature lies beside it
    QString manifest_path;
    QString last_dir;
    int current_entry = 0;
    int entry_total = 0;

    std::unique_ptr<QLockFile> lock;
    Log_Writer log_writer;
    Line_Echo line_echo;
    Run_Log log;
    bool log_due = false; // the run holds the installation: a reported ending saves its log
    bool flush_due = false;
    // Whether anyone listens to lines(), kept up to date as they connect: asked for every line.
    bool lines_listened = false;
    QStringList pending_lines;
    QString saved_log;
    Run_Record record;
    QString record_file;
    Line_Stamp stamp;
    QElapsedTimer clock;

    int files_replaced = 0;
    bool main_started = false;
    bool hand_back_done = false;
    bool manifest_not_modified = false;
    bool recovered = false; // an interrupted install was finished or undone: worth a log
    bool stopping = false;
    bool installing = false;
    bool done = false;
    Run_Outcome result = Run_Outcome::Failed;
    QString reason;
};
