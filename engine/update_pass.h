#pragma once

#include "engine/digest_cache.h"
#include "engine/manifest.h"
#include "engine/progress_meter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>

class Digest_Ahead;
class Staged_Install;
class Transfer;
class Update_Run;

// The update pass of a run: walks the manifest's entries in order, fetches each file whose local
// digest differs into a staging area (several at once), verifies it, installs all of them
// together, grants execute permission on Linux and names the main program. It reports through
// its run, every entry's lines in the manifest's order: the lines of an entry whose file arrives
// early wait for those of the entries before it.
//
// Staged files survive a stopped, failed or killed run: the next pass of the same edition uses a
// whole one as it is (once verified) and asks only for the rest of a partial one.
class Update_Pass : public QObject
{
    Q_OBJECT

public:
    // `manifest` has passed its checks and outlives the pass. Digesting the local copies starts
    // at once, on the spare cores.
    Update_Pass(Update_Run &run, const Manifest &manifest);
    ~Update_Pass() override;

    const Manifest &manifest() const { return web_ini; }
    // Prepares the staging area; false when the pass has stopped.
    bool start_staging();
    // Walks on from entry `entry` of `total`.
    void step(int entry, int total);
    // Fetches entry `entry` as soon as a transfer is free.
    void fetch(const QString &url, const QString &dir, int entry, int total);
    void conclude();
    // Ends the pass with `why`: nothing is installed and the installation stays as it was. After
    // a full disk what was staged is removed; otherwise it is kept for the next try.
    void stop(const QString &why, bool disk_full = false);
    // Stops what is in flight, without a word; what is staged stays for a later run.
    void abandon();
    bool has_stopped() const { return stopped; }
    // Local files read so far (the others' digests came from the cache).
    int files_digested() const;

    // The permission step over the installation's files outside the updater's own directories
    // (Update, license, Project, log, TEMP, Config), never through a link: every file whose name
    // qualifies is made executable and reported to `treated`; `cache`, when given, keeps its
    // records of them true. False when a checkpoint stopped it.
    static bool
    grant_execute_permissions(const QString &root,
                              const std::function<void(const QString &path, bool granted)> &treated,
                              Digest_Cache *cache = nullptr);

private:
    // An examined entry whose lines wait for their turn.
    struct Waiting
    {
        QStringList lines;
        bool complete = false; // current, or fetched and verified
    };

    void walk();
    void examine(int entry);
    void say(int entry, const QString &text);
    void complete(int entry);
    void advance();
    void start_transfers();
    // Before the first file is fetched, once every local digest is known: whether the pass can be
    // finished at all (room on every file system it writes, write access to every folder that
    // receives a file). False when it cannot (the pass has stopped) or must wait for the digests.
    bool ready_to_fetch();
    QString preflight_problem();
    // Bytes of the files staged so far.
    qint64 staged_bytes() const;
    void start_transfer(int entry);
    void file_arrived(Transfer *transfer, int entry);
    // The forms a file can travel in, lightest first: each one that fails falls back to the next.
    enum class Form
    {
        Patch,
        Compressed,
        Plain
    };
    // The lightest form of entry `entry` still worth trying, with its address and size.
    Form form_for(int entry, Manifest::Alternative *chosen);
    // Entry `entry` arrived in no usable shape as `form`: it is tried in the next form instead.
    void fall_back(int entry, Form form, const QString &why);
    void report_transfers();
    // The file bar's text: what travelled of what is to travel, with `in_flight_bytes` on the way.
    void report_fetched(qint64 in_flight_bytes);
    // The name an entry's lines give its file: the one its own address gives.
    QString shown_name(int entry) const;
    // Lines of a transfer that were not to be shown go to the run record.
    void note_lines(const QStringList &lines);
    // Entries the walk examines: all of them, and entry 0 even when the manifest counts none.
    int examined() const { return qMax(total, 1); }
    void install();
    void yield_to_events();
    // The total bar after entry `entry` is done: by bytes when the manifest gives sizes, by files
    // otherwise.
    void entry_done(int entry);
    void report_bytes();
    void remember_installed_files();
    // Ends the digests ahead and keeps what they learned in the cache.
    void forget_local_digests();
    QString staged_path_of(int entry);

    Update_Run &run;
    const Manifest &web_ini;
    QString root;
    std::unique_ptr<Staged_Install> staging;
    Digest_Cache digest_cache;
    int digested_before_reset = 0;
    std::unique_ptr<Digest_Ahead> local_digests;
    QElapsedTimer slice; // keeps long runs of unchanged entries from blocking the event loop
    bool stopped = false;
    bool installed = false;

    int parallel;            // transfers in flight at most
    int total = 0;           // entries of the pass
    int walk_at = 0;         // the next entry to examine
    int unchanged_entries = 0;
    int cursor = 0;          // the first entry whose lines are not all out
    bool walk_waits = false; // too far ahead of the cursor: resumed as it moves
    bool walk_scheduled = false;
    bool preflight_done = false;
    bool preflight_scheduled = false;
    std::map<int, Waiting> waiting;
    std::deque<int> queued;           // entries to fetch, waiting for a free transfer
    // A transfer in flight and what it brings.
    struct Flight
    {
        Transfer *transfer = nullptr;
        Form form = Form::Plain;
        qint64 wire_size = -1; // bytes it should bring over the network; -1 when unknown
        qint64 received = 0;   // bytes that came so far
        bool buffered = false; // its lines wait until the file is accepted
        QStringList lines;
    };
    QHash<int, Flight> in_flight;    // entry -> its transfer
    QHash<int, Form> next_form;      // entry -> the form to try next, once one has failed
    QHash<int, QString> local_md5s;  // entry -> its installed file's MD5, for the entries to fetch
    QHash<QString, int> staged_names; // staged file name -> entry, within this pass
    QSet<int> counted;                // entries whose bytes count as handled before their turn
    QSet<int> fetched_again;          // entries whose resumed file did not match: fetched whole

    qint64 total_bytes = -1; // of all entries, when the manifest gives every size
    qint64 handled_bytes = 0;
    qint64 fetched_bytes = 0;   // over the network, by finished transfers
    qint64 planned_bytes = 0;   // to come over the network for the entries fetched so far
    bool plan_known = true;     // false once a file of unknown size is fetched
    Progress_Meter meter;
    Progress_Meter wire_meter; // what travels: patches and compressed files at their own sizes
    QElapsedTimer text_clock;
    QElapsedTimer fetch_clock;
};
