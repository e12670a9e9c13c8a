#include "engine/progress_meter.h"

#include "engine/run_text.h"

#include <QLocale>

namespace {

// The speed is taken over this many milliseconds, long enough to smooth bursts.
constexpr qint64 speed_window_ms = 5000;

// The time left is told once the speed has been measured this long: the first seconds of a
// transfer (a connection opening, a slow start) would make a wild guess.
constexpr qint64 settled_after_ms = 3000;

} // namespace

void Progress_Meter::start(qint64 total_bytes)
{
    total = total_bytes;
    done_bytes = 0;
    samples = {};
    clock.start();
    samples.append({0, 0});
}

void Progress_Meter::update(qint64 done, qint64 fetched)
{
    done_bytes = done;
    const qint64 now = clock.elapsed();
    samples.append({now, fetched});
    while (samples.size() > 2 && samples[1].first < now - speed_window_ms)
        samples.removeFirst();
}

double Progress_Meter::bytes_per_second() const
{
    if (samples.size() < 2)
        return 0;
    const qint64 span = samples.last().first - samples.first().first;
    if (span < 200)
        return 0;
    return double(samples.last().second - samples.first().second) * 1000.0 / double(span);
}

QString Progress_Meter::size_text(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString Progress_Meter::time_left_text(qint64 seconds)
{
    if (seconds < 90)
        return Run_Text::tr("%1 s left").arg(seconds);
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 90)
        return Run_Text::tr("%1 min left").arg(minutes);
    return Run_Text::tr("%1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
}

QString Progress_Meter::text() const
{
    const double speed = bytes_per_second();
    if (total < 0)
        return speed < 1 ? size_text(done_bytes)
                         : Run_Text::tr("%1 · %2/s").arg(size_text(done_bytes), size_text(qint64(speed)));
    const QString amounts = Run_Text::tr("%1 of %2").arg(size_text(done_bytes), size_text(total));
    if (speed < 1)
        return amounts;
    const QString rate = Run_Text::tr("%1 · %2/s").arg(amounts, size_text(qint64(speed)));
    if (clock.elapsed() < settled_after_ms || done_bytes >= total)
        return rate;
    const qint64 seconds_left = qint64(double(total - done_bytes) / speed + 0.5);
    return rate + " · " + time_left_text(seconds_left);
}
