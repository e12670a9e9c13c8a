#include "engine/pass_meter.h"

#include "engine/manifest.h"

namespace {

// The total bar's resolution when it counts bytes.
constexpr int bar_steps = 10000;

} // namespace

Pass_Meter::Pass_Meter(const Manifest &manifest, QObject *parent)
    : QObject(parent), web_ini(manifest), total_bytes(manifest.total_size())
{
    meter.start(qMax<qint64>(0, total_bytes));
    wire_meter.start(0);
}

void Pass_Meter::entry_behind(int entry)
{
    if (total_bytes <= 0) {
        emit bar(entry, entries + 2);
        return;
    }
    if (!counted.remove(entry))
        handled_bytes += web_ini.entry(entry).size;
    report_bytes();
}

void Pass_Meter::entry_done_early(int entry)
{
    if (total_bytes > 0 && !counted.contains(entry)) {
        counted.insert(entry);
        handled_bytes += web_ini.entry(entry).size;
    }
}

void Pass_Meter::flight_started(int entry, qint64 wire_size)
{
    flights.insert(entry, {wire_size, 0});
    if (wire_size < 0)
        plan_known = false;
    else
        planned_bytes += wire_size;
}

void Pass_Meter::flight_progress(int entry, qint64 received)
{
    const auto it = flights.find(entry);
    if (it == flights.end())
        return;
    it->received = received;
    report_flights();
}

void Pass_Meter::flight_ended(int entry, qint64 received)
{
    const Flight flight = flights.take(entry);
    // What did not come is no longer to come; what came has travelled.
    if (flight.wire_size >= 0)
        planned_bytes += received - flight.wire_size;
    fetched_bytes += received;
}

void Pass_Meter::refresh()
{
    if (flights.isEmpty())
        report_fetched(0);
    else
        report_flights();
}

void Pass_Meter::report_bytes()
{
    // A file in flight counts in the share of it that arrived, whatever form it travels in.
    qint64 in_flight_bytes = 0, in_flight_wire = 0;
    for (auto it = flights.cbegin(); it != flights.cend(); ++it) {
        const qint64 size = web_ini.entry(it.key()).size;
        in_flight_wire += it->received;
        if (it->wire_size > 0 && size > 0)
            in_flight_bytes += qint64(double(size) * qMin(1.0, double(it->received) / double(it->wire_size)));
    }
    const double share = double(handled_bytes + in_flight_bytes) / double(total_bytes) * entries / (entries + 2);
    emit bar(int(share * bar_steps), bar_steps);
    meter.update(handled_bytes + in_flight_bytes, fetched_bytes + in_flight_wire);
    if (!text_clock.isValid() || text_clock.elapsed() >= 250 || flights.isEmpty()) {
        text_clock.start();
        emit bar_text(meter.text());
    }
}

void Pass_Meter::report_flights()
{
    qint64 sum = 0, expected = 0;
    for (const Flight &flight : qAsConst(flights)) {
        sum += flight.received;
        expected = flight.wire_size < 0 || expected < 0 ? -1 : expected + flight.wire_size;
    }
    emit flights_bar(sum, expected);
    if (total_bytes > 0)
        report_bytes();
    report_fetched(sum);
}

void Pass_Meter::report_fetched(qint64 in_flight_bytes)
{
    wire_meter.set_total(plan_known ? planned_bytes : -1);
    wire_meter.update(fetched_bytes + in_flight_bytes, fetched_bytes + in_flight_bytes);
    if (!fetch_clock.isValid() || fetch_clock.elapsed() >= 250 || flights.isEmpty()) {
        fetch_clock.start();
        emit wire_text(wire_meter.text());
    }
}
