#pragma once

#include "engine/background_job.h"

#include <QObject>
#include <QString>

#include <functional>

class Digest_Cache;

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
    Permission_Step(const QString &root, Digest_Cache *cache, Checkpoint checkpoint, QObject *parent = nullptr);

    void start();
    // The same walk on the calling thread; false when a checkpoint stopped it.
    static bool run(const QString &root, const std::function<void(const QString &path, bool granted)> &treated,
                    Digest_Cache *cache = nullptr, const Checkpoint &checkpoint = {});

signals:
    void treated(const QString &path, bool granted);
    // `whole`: every qualifying file was treated (false when a checkpoint stopped the walk).
    void finished(bool whole);

private:
    QString root;
    Digest_Cache *cache;
    Checkpoint checkpoint;
    Background_Job job;
};
