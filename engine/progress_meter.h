#pragma once

#include <QElapsedTimer>
#include <QPair>
#include <QString>
#include <QVector>

// Bytes done of a total, with the speed of what really travelled over the last seconds and the
// time left at that speed: "31.2 of 118 MB · 4.1 MB/s · 21 s left".
class Progress_Meter
{
public:
    void start(qint64 total_bytes);
    // The total grows as more is found to do; -1 while it is not known.
    void set_total(qint64 total_bytes) { total = total_bytes; }
    // `done` counts everything handled (files found current included); `fetched` only what came
    // over the network, which alone tells the speed.
    void update(qint64 done, qint64 fetched);
    QString text() const;
    double bytes_per_second() const;

    static QString size_text(qint64 bytes);
    // "42 s left", "7 min left", "2 h 5 min left".
    static QString time_left_text(qint64 seconds);

private:
    qint64 total = 0;
    qint64 done_bytes = 0;
    QElapsedTimer clock;
    QVector<QPair<qint64, qint64>> samples; // (milliseconds, bytes fetched)
};
