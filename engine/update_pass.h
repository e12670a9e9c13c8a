#pragma once

#include "engine/background_job.h"
#include "engine/digest_cache.h"
#include "engine/form_chooser.h"
#include "engine/manifest.h"
#include "engine/ordered_lines.h"
#include "engine/staged_install.h"
#include "engine/transfer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class Digest_Ahead;
class Pass_Meter;
class Permission_Preview;
class Permission_Step;
class Transfer_Pool;

// How a pass is to be made.
struct Pass_Options
{
    QString root;         // the installation root
    bool repair = false;  // trust no remembered digest
    bool windows = false; // no permission step
    int parallel = 6;     // transfers in flight at most
    // Called at each point of the install and the permission step; returning false stops the pass
    // dead there, as a crash would (a test seam).
    Staged_Install::Checkpoint checkpoint;
    // The installed edition, kept in the working area once the update has installed the new one
    // (for a roll back); empty: nothing is kept.
    QString keep_edition;
    // The installation's digest cache, already loaded; none: the pass loads it itself.
    std::shared_ptr<Digest_Cache> loaded_cache;
    // Takes the pass's lines in place of its `line` signal: a walk over many unchanged files says
    // five lines for each, and a signal for every one costs a good part of the walk.
    std::function<void(const QString &)> say;
};

// How a pass ended.
struct Pass_Result
{
    bool finished = false; // installed, permission step done, "Update finished." written
    QString error;         // why it stopped, when it did
    int files_replaced = 0;
    int unchanged_entries = 0;
    int files_digested = 0;
    QString main_path;
    qint64 kept_bytes = -1; // what the kept previous edition takes; -1: none was kept
    QString keep_error;     // why it was not, when it could not be
};

// The update pass: walks the manifest's entries in order, fetches each file whose local digest
// differs into a staging area (several at once), verifies it, installs all of them together,
// grants execute permission on Linux and names the main program. Every entry's lines come out in
// the manifest's order. It knows nothing of the run that made it: it writes through its signals
// and ends with one result.
//
// Staged files survive a stopped, failed or killed run: the next pass of the same edition uses a
// whole one as it is (once verified) and asks only for the rest of a partial one.
class Update_Pass : public QObject
{
    Q_OBJECT

public:
    // `manifest` has passed its checks; it and `pool` outlive the pass. Digesting the local copies
    // starts at once, on the spare cores.
    Update_Pass(Transfer_Pool &pool, const Manifest &manifest, const Pass_Options &options,
                QObject *parent = nullptr);
    ~Update_Pass() override;

    const Manifest &manifest() const { return web_ini; }
    // Prepares the staging area; false when the pass has stopped.
    bool start_staging();
    // Walks on from entry `entry` of `total`.
    void step(int entry, int total);
    // Fetches entry `entry` as soon as a transfer is free.
    void fetch(int entry, int total);
    // The end of the pass: the permission step and the main program's path.
    void conclude();
    // Stops what is in flight, without a word; what is staged stays for a later run.
    void abandon();
    bool has_stopped() const { return stopped; }
    int files_digested() const;

signals:
    void line(const QString &text);
    // A line for the run's record alone.
    void note(const QString &text);
    void file_fetched(int entry, const QString &path, const QString &form, qint64 bytes);
    // The order of the pass reached `entry`.
    void entry_reached(int entry);
    void total_progress(int done, int total);
    void total_text(const QString &text);
    void file_progress(qint64 received, qint64 total);
    // Nothing is in flight any more.
    void transfers_idle();
    // Files are being moved into the installation: nothing may stop the pass meanwhile.
    void installing(bool on);
    void concluded(const Pass_Result &result);

private:
    // An entry being fetched.
    struct Flight
    {
        Transfer *transfer = nullptr;
        Form_Chooser::Form form = Form_Chooser::Form::Plain;
        bool buffered = false; // its lines wait until the file is accepted
        bool answered = false; // its response is over: its connection serves the next file
        QStringList lines;
    };
    // What a look at an entry's staged files found, off the window's thread.
    struct Staged_Look
    {
        int entry = -1;
        bool reusable = false; // a whole, verified file is staged
        QString md5;           // its digest
        qint64 size = 0;
        QString note; // what was started over, if anything
    };

    void walk();
    void examine(int entry);
    void say(int entry, const QString &text) { lines.say(entry, text); }
    // Hands a line on, in the order of the calls.
    void tell(const QString &text);
    void complete(int entry);
    void entry_passed(int entry);
    void start_transfers();
    // Transfers in flight whose response is still arriving.
    int receiving() const;
    bool ready_to_fetch();
    Result preflight();
    void start_transfer(int entry);
    bool needs_look(int entry);
    void look_at_next_staged();
    void looked(const Staged_Look &look);
    void reuse(const Staged_Look &look);
    void launch(int entry);
    void file_arrived(Transfer *transfer, int entry);
    // The transfer of entry `i` failed: another form, another try, or the pass stops.
    void transfer_failed(Transfer *transfer, int i, const Manifest::Entry &entry, const Flight &flight);
    // `entry` arrived but does not match the web ini: whether it is tried again (in another form,
    // or whole after a resumed start) rather than stopping the pass.
    bool tried_again(Transfer *transfer, int entry, const Flight &flight);
    // Entry `i` arrived sound: it is staged for the install.
    void keep_fetched(Transfer *transfer, int i, const Manifest::Entry &entry, const Flight &flight);
    // Entry `entry` arrived in no usable shape as `form`: it is tried in the next form instead.
    void fall_back(int entry, Form_Chooser::Form form, const QString &why);
    void note_lines(const QStringList &lines);
    void install();
    void installed_all(const QString &error);
    void permission_step_ended(bool whole);
    void finished_all();
    void remember_installed_files();
    // Ends the digests ahead and keeps what they learned in the cache.
    void forget_local_digests();
    QString staged_path_of(int entry);
    QString shown_name(int entry) const;
    qint64 staged_bytes() const;
    // Ends the pass: `why` is the line that tells what failed and why, `cause` the words the
    // ending gives it ("download file 3 failed"). Nothing is installed and the installation stays
    // as it was. After a full disk what was staged is removed; otherwise it is kept for the next try.
    void stop(const QString &why, const QString &cause, bool disk_full = false);
    // Entries the walk examines: all of them, and entry 0 even when the manifest counts none.
    int examined() const { return qMax(total, 1); }
    void yield(int delay_ms = 0);

    Transfer_Pool &pool;
    const Manifest &web_ini;
    Pass_Options options;
    QString root;
    const QString the; // "The ", translated once: said twice for every entry
    std::unique_ptr<Staged_Install> staging;
    std::shared_ptr<Digest_Cache> digest_cache;
    int digested_before_reset = 0;
    std::unique_ptr<Digest_Ahead> local_digests;
    Ordered_Lines lines;
    Pass_Meter *meter;
    Permission_Step *permission_step = nullptr;
    // The permission step's walk, read ahead while a core is idle.
    std::unique_ptr<Permission_Preview> permission_preview;
    Background_Job staged_look_job; // one staged file's digests at a time
    Background_Job install_job;
    // What keeping the previous edition gave.
    struct Kept_Outcome
    {
        qint64 bytes = -1;
        QString error;
    };
    Kept_Outcome kept;
    Background_Job finish_job;
    QElapsedTimer slice; // keeps long runs of unchanged entries from blocking the event loop
    bool stopped = false;
    bool installed = false;
    bool concluding = false;
    bool looking = false;
    bool preflight_done = false;
    bool preflight_scheduled = false;
    bool preflight_due = false; // its own turn of the event loop has come
    bool walk_waits = false;
    bool walk_scheduled = false;

    int total = 0;   // entries of the pass
    int walk_at = 0; // the next entry to examine
    int unchanged_entries = 0;
    int files_replaced = 0;
    std::deque<int> queued;                   // entries to fetch, waiting for a free transfer
    std::deque<int> staged_to_look_at;        // entries whose staged files are verified first
    QHash<int, Flight> in_flight;             // entry -> its transfer
    QHash<int, Form_Chooser::Form> next_form; // entry -> the form to try next, once one has failed
    QHash<int, QString> local_md5s;           // entry -> its installed file's MD5, for the entries to fetch
    QHash<QString, int> staged_names;         // staged file name -> entry, within this pass
    QSet<int> fetched_again;                  // entries whose resumed file did not match: fetched whole
    QSet<int> looked_at;                      // entries whose staged files were looked at
};
