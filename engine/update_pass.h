#pragma once

#include "engine/digest_cache.h"
#include "engine/progress_meter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class Digest_Ahead;
class Manifest;
class Staged_Install;
class Transfer;
class Update_Run;

// The update pass of a run: walks the manifest's entries in order, fetches each file whose local
// digest differs into a staging area, verifies it, installs all of them together, grants execute
// permission on Linux and names the main program. It reports through its run.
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
    void step(int entry, int total);
    // Fetches entry `entry` into `dir`; the next step follows once it has arrived and is verified.
    void fetch(const QString &url, const QString &dir, int entry, int total);
    void conclude();
    // Ends the pass with `why`: nothing is installed and the installation stays as it was.
    void stop(const QString &why);
    // Drops what is staged and in flight, without a word.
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
    void file_arrived(Transfer *transfer, int entry, int total);
    bool accept_staged_file(int entry, const QString &staged_path, const QString &received_md5,
                            const QString &received_sha256);
    void install();
    void yield_to_events(int entry, int total);
    // The total bar after entry `entry` is done: by bytes when the manifest gives sizes, by files
    // otherwise.
    void entry_done(int entry, int total);
    void report_bytes(qint64 in_flight);
    void remember_installed_files();
    // Ends the digests ahead and keeps what they learned in the cache.
    void forget_local_digests();

    Update_Run &run;
    const Manifest &web_ini;
    QString root;
    std::unique_ptr<Staged_Install> staging;
    Digest_Cache digest_cache;
    int digested_before_reset = 0;
    std::unique_ptr<Digest_Ahead> local_digests;
    QElapsedTimer slice; // keeps long runs of unchanged entries from blocking the event loop
    bool stopped = false;
    qint64 total_bytes = -1; // of all entries, when the manifest gives every size
    qint64 handled_bytes = 0;
    qint64 fetched_bytes = 0;
    Progress_Meter meter;
    QElapsedTimer text_clock;
};
