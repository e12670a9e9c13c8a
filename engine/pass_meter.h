#pragma once

#include "engine/progress_meter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>

class Manifest;

// The progress of a pass: the total bar (by bytes when the manifest gives every size, by entries
// otherwise; the inventory and the end take the last two of `total` + 2 steps) with its text, the
// file bar over everything in flight, and the text of what travels (patches and compressed files
// at their own sizes).
class Pass_Meter : public QObject
{
    Q_OBJECT

public:
    explicit Pass_Meter(const Manifest &manifest, QObject *parent = nullptr);

    void set_entries(int total) { entries = total; }
    // The order of the pass moved past `entry`.
    void entry_behind(int entry);
    // `entry` is done before its turn (its file arrived): its bytes count at once.
    void entry_done_early(int entry);
    // A transfer for `entry` started; it should bring `wire_size` bytes (-1: not known).
    void flight_started(int entry, qint64 wire_size);
    void flight_progress(int entry, qint64 received);
    // A transfer ended; what it brought counts once the entry is done or tried again (refresh()).
    void flight_ended(int entry, qint64 received);
    void refresh();
    bool idle() const { return flights.isEmpty(); }

signals:
    void bar(int done, int total);
    void bar_text(const QString &text);
    void flights_bar(qint64 received, qint64 total);
    void wire_text(const QString &text);

private:
    struct Flight
    {
        qint64 wire_size = -1;
        qint64 received = 0;
    };

    void report_bytes();
    void report_flights();
    void report_fetched(qint64 in_flight_bytes);

    const Manifest &web_ini;
    int entries = 0;
    QHash<int, Flight> flights;
    QSet<int> counted; // entries whose bytes count as handled before their turn
    qint64 total_bytes = -1;
    qint64 handled_bytes = 0;
    qint64 fetched_bytes = 0; // over the network, by finished transfers
    qint64 planned_bytes = 0; // to come over the network for the entries fetched so far
    bool plan_known = true;   // false once a file of unknown size is fetched
    Progress_Meter meter;
    Progress_Meter wire_meter;
    QElapsedTimer text_clock;
    QElapsedTimer fetch_clock;
};
