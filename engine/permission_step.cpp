#include "engine/permission_step.h"

#include "engine/digest_cache.h"
#include "support/file_scanner.h"
#include "support/file_stamp.h"
#include "support/permission_tool.h"
#include "support/platform.h"

Permission_Preview::Permission_Preview(const QString &root)
{
    thread = std::thread([this, root] {
        {
            std::lock_guard<std::mutex> lock(priority);
            if (!stop)
                run_only_when_idle();
        }
        listing = File_Scanner().record(root, Permission_Step::banned_dirs(root),
                                        &Permission_Tool::needs_execute_permission, stop);
    });
}

Permission_Preview::~Permission_Preview()
{
    take();
}

std::shared_ptr<const File_Scanner::Listing> Permission_Preview::take()
{
    {
        // Waited for now: it ends the directory it is reading at the pace of any other thread.
        std::lock_guard<std::mutex> lock(priority);
        stop = true;
        run_normally(thread);
    }
    if (thread.joinable())
        thread.join();
    return listing;
}

Permission_Step::Permission_Step(const QString &root, Digest_Cache *cache, Checkpoint checkpoint,
                                 QObject *parent, std::shared_ptr<const File_Scanner::Listing> earlier)
    : QObject(parent), root(root), cache(cache), checkpoint(std::move(checkpoint)),
      earlier(std::move(earlier))
{
}

QStringList Permission_Step::banned_dirs(const QString &root)
{
    return {root + "/Update", root + "/license", root + "/Project",
            root + "/log",    root + "/TEMP",    root + "/Config"};
}

bool Permission_Step::run(const QString &root, const std::function<void(const QString &, bool)> &treated,
                          Digest_Cache *cache, const Checkpoint &checkpoint,
                          const File_Scanner::Listing *earlier)
{
    // One file at a time: an inventory of a large installation would be kept for nothing. The
    // names are sorted out as each directory is read: most files of an installation need
    // nothing, and are not put in order or named in full for nothing.
    Permission_Tool permission_tool;
    int count = 0;
    return File_Scanner().visit(
        root, banned_dirs(root),
        [&](const QString &path, const QString &) {
            if (checkpoint && !checkpoint("permission", count++))
                return false;
            const File_Stamp before = cache ? stamp_of(path) : File_Stamp();
            const bool granted = permission_tool.grant_permission(path);
            if (cache)
                cache->mode_changed(path, before, stamp_of(path));
            treated(path, granted);
            return true;
        },
        &Permission_Tool::needs_execute_permission, earlier);
}

void Permission_Step::start()
{
    // The files treated are told in the walk's order, a batch at a time (queued calls keep their
    // order, and one per file would cost more than the walk).
    job.start<bool>(
        this,
        [this] {
            QVector<QPair<QString, bool>> batch;
            const auto hand_on = [this, &batch] {
                QMetaObject::invokeMethod(
                    this,
                    [this, batch] {
                        for (const auto &file : batch)
                            emit treated(file.first, file.second);
                    },
                    Qt::QueuedConnection);
                batch.clear();
            };
            const bool whole = run(
                root,
                [&](const QString &path, bool granted) {
                    batch.append({path, granted});
                    if (batch.size() == 256)
                        hand_on();
                },
                cache, checkpoint, earlier.get());
            if (!batch.isEmpty())
                hand_on();
            return whole;
        },
        [this](const bool &whole) { emit finished(whole); });
}
