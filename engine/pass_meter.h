#pragma once

#include "engine/progress_meter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

class Manifest;

// The progress of a pass. When the manifest gives every file's size, the total bar and its text
// both count what travels (patches and compressed files at their own sizes), against what the
// pass plans to fetch; otherwise the total bar follows the entries (`total` + 2 steps: the entries,
// the inventory, the end) and its text tells the bytes that came. The file bar shows the files in
// flight: its percentage and its text are about the same bytes.
class Pass_Meter : public QObject
{
    Q_OBJECT

public:
    explicit Pass_Meter(const Manifest &manifest, QObject *parent = nullptr);

    void set_entries(int total) { entries = total; }
    // What the pass will fetch for `entry` (-1: not known), once known for all the entries to fetch.
    void plan(int entry, qint64 wire_bytes);
    void plan_known();
    // The order of the pass moved past `entry`.
    void entry_behind(int entry);
    // A transfer for `entry` started; it should bring `wire_size` bytes (-1: not known).
    void flight_started(int entry, qint64 wire_size);
    void flight_progress(int entry, qint64 received);
    // A transfer ended; what it brought counts once the entry is done or tried again (refresh()).
    void flight_ended(int entry, qint64 received);
    void refresh();
    // The end of the pass: the inventory's step, then the end's.
    void inventory_done();
    void all_done();

signals:
    void bar(int done, int total);
    void bar_text(const QString &text);
    void flights_bar(qint64 received, qint64 total);

private:
    struct Flight
    {
        qint64 wire_size = -1;
        qint64 received = 0;
    };

    // Whether the total bar counts bytes: every file's size is known.
    bool by_bytes() const { return sizes_known && planned >= 0; }
    void report();

    const Manifest &web_ini;
    int entries = 0;
    bool sizes_known;                // the manifest gives every file's size
    QHash<int, qint64> estimates;    // entry -> what it should bring, until its transfer starts
    QHash<int, Flight> flights;
    qint64 planned = -1;             // bytes the pass fetches (-1 until known)
    qint64 travelled = 0;            // by finished transfers
    bool plan_set = false;
    Progress_Meter meter;
    QElapsedTimer text_clock;
};
