/*
 * Keeps lines back per entry until complete() moves the cursor to that entry, then hands them on;
 * release_all() empties whatever is left without moving the cursor.
 */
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
    held[entry].done = true;
    // If entry 1 completes first, nothing moves; completing 0 then passes 0, hands on 1's lines,
    // passes 1 and stops at 2.
    for (auto it = held.find(at); it != held.end() && it->second.done; it = held.find(at)) {
        held.erase(it);
        moved_past(at);
        ++at;
        const auto next = held.find(at);
        if (next != held.end()) {
            for (const QString &text : qAsConst(next->second.lines))
                hand_on(text);
            next->second.lines = QStringList();
        }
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
