#include "engine/pass_meter.h"

#include "engine/manifest.h"

namespace {

// The total bar's resolution when it counts bytes.
constexpr int bar_steps = 10000;

} // namespace

Pass_Meter::Pass_Meter(const Manifest &manifest, QObject *parent)
    : QObject(parent), web_ini(manifest), sizes_known(manifest.total_size() >= 0)
{
    meter.start(-1);
}

void Pass_Meter::plan(int entry, qint64 wire_bytes)
{
    estimates.insert(entry, wire_bytes);
}

void Pass_Meter::plan_known()
{
    planned = 0;
    for (const qint64 bytes : qAsConst(estimates)) {
        if (bytes < 0) {
            planned = -1;
            break;
        }
        planned += bytes;
    }
    plan_set = true;
    meter.set_total(by_bytes() ? planned : -1);
    report();
}

void Pass_Meter::entry_behind(int entry)
{
    // Without sizes, the entries make the bar, as the window always counted them.
    if (!sizes_known)
        emit bar(entry, entries + 2);
}

void Pass_Meter::flight_started(int entry, qint64 wire_size)
{
    flights.insert(entry, {wire_size, 0});
    // The transfer replaces what was planned for its entry (a form tried after another failed
    // adds its own bytes).
    if (planned >= 0) {
        if (wire_size < 0)
            planned = -1;
        else
            planned += wire_size - estimates.take(entry);
        meter.set_total(by_bytes() ? planned : -1);
    }
}

void Pass_Meter::flight_progress(int entry, qint64 received)
{
    const auto it = flights.find(entry);
    if (it == flights.end())
        return;
    it->received = received;
    report();
}

void Pass_Meter::flight_ended(int entry, qint64 received)
{
    const Flight flight = flights.take(entry);
    // What did not come is no longer to come; what came has travelled.
    if (planned >= 0 && flight.wire_size >= 0)
        planned += received - flight.wire_size;
    travelled += received;
    meter.set_total(by_bytes() ? planned : -1);
}

void Pass_Meter::refresh()
{
    report();
}

void Pass_Meter::inventory_done()
{
    if (!sizes_known)
        emit bar(entries + 1, entries + 2);
    else
        emit bar(bar_steps, bar_steps);
}

void Pass_Meter::all_done()
{
    if (!sizes_known)
        emit bar(entries + 2, entries + 2);
    else
        emit bar(bar_steps, bar_steps);
}

void Pass_Meter::report()
{
    qint64 received = 0, expected = 0;
    for (const Flight &flight : qAsConst(flights)) {
        received += flight.received;
        expected = flight.wire_size < 0 || expected < 0 ? -1 : expected + flight.wire_size;
    }
    emit flights_bar(received, flights.isEmpty() ? 0 : expected);
    const qint64 so_far = travelled + received;
    meter.update(so_far, so_far);
    if (by_bytes() && plan_set)
        emit bar(planned > 0 ? int(double(qMin(so_far, planned)) / double(planned) * bar_steps) : 0, bar_steps);
    if (!text_clock.isValid() || text_clock.elapsed() >= 250 || flights.isEmpty()) {
        text_clock.start();
        emit bar_text(meter.text());
    }
}
