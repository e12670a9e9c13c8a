#pragma once

#include "engine/background_job.h"
#include "support/file_scanner.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class Digest_Cache;

// The permission step's walk, read ahead on a thread that runs only while a core stands idle
// (the tail of a pass, when the lookahead is done): the step then takes every directory that has
// not changed since as it was read, and reads only the others.
class Permission_Preview
{
public:
    explicit Permission_Preview(const QString &root);
    ~Permission_Preview();
    Permission_Preview(const Permission_Preview &) = delete;
    Permission_Preview &operator=(const Permission_Preview &) = delete;

    // Stops the reading where it is and gives what was read.
    std::shared_ptr<const File_Scanner::Listing> take();

private:
    std::atomic<bool> stop{false};
    std::mutex priority; // the thread lowers its own only while nobody waits for it
    std::shared_ptr<File_Scanner::Listing> listing;
    std::thread thread;
};

// The permission step of an update: every file of the installation outside the updater's own
// directories (Update, license, Project, log, TEMP, Config), never through a link, whose name
// qualifies (a name without a dot, a shared library, a ".sh" script) is made executable with the
// safe modes of Permission_Tool. A large installation takes a while: start() walks it on a
// thread of its own and reports each file treated, in walk order, then the end.
class Permission_Step : public QObject
{
    Q_OBJECT

public:
    // Called at each file about to be treated ("permission", its number); returning false stops
    // the walk dead there, as a crash would.
    using Checkpoint = std::function<bool(const QString &point, int index)>;

    // `cache`, when given, keeps its records of the files treated true (a new mode is not new
    // content); it must outlive the step.
    // `earlier`, when given, is what a preview read of the installation.
    Permission_Step(const QString &root, Digest_Cache *cache, Checkpoint checkpoint,
                    QObject *parent = nullptr,
                    std::shared_ptr<const File_Scanner::Listing> earlier = nullptr);

    void start();
    // The same walk on the calling thread; false when a checkpoint stopped it.
    static bool run(const QString &root,
                    const std::function<void(const QString &path, bool granted)> &treated,
                    Digest_Cache *cache = nullptr, const Checkpoint &checkpoint = {},
                    const File_Scanner::Listing *earlier = nullptr);
    // What the walk leaves out.
    static QStringList banned_dirs(const QString &root);

signals:
    void treated(const QString &path, bool granted);
    // `whole`: every qualifying file was treated (false when a checkpoint stopped the walk).
    void finished(bool whole);

private:
    QString root;
    Digest_Cache *cache;
    Checkpoint checkpoint;
    std::shared_ptr<const File_Scanner::Listing> earlier;
    Background_Job job;
};
