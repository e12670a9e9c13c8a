#include "engine/ordered_lines.h"

Ordered_Lines::Ordered_Lines(std::function<void(const QString &)> out, std::function<void(int entry)> passed)
    : hand_on(std::move(out)), moved_past(std::move(passed))
{
}

void Ordered_Lines::say(int entry, const QString &text)
{
    if (entry == at)
        hand_on(text);
    else
        held[entry].lines.append(text);
}

void Ordered_Lines::complete(int entry)
{
    if (entry != at) {
        held[entry].done = true;
        return;
    }
    // The entry the order stands at: most often nothing is held at all (a walk over unchanged
    // files), and the order moves on without a node made and erased for each entry.
    for (;;) {
        const auto done = held.find(at);
        if (done != held.end())
            held.erase(done);
        moved_past(at);
        ++at;
        const auto next = held.find(at);
        if (next == held.end())
            return;
        for (const QString &text : qAsConst(next->second.lines))
            hand_on(text);
        next->second.lines = QStringList();
        if (!next->second.done)
            return;
    }
}

void Ordered_Lines::release_all()
{
    for (auto &entry : held) {
        for (const QString &text : qAsConst(entry.second.lines))
            hand_on(text);
        entry.second.lines = QStringList();
    }
}
