#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>

// The lines of a pass's entries, handed on in the manifest's order whatever order the entries end
// in: the current entry's lines go out at once, those of entries ahead wait until every entry
// before them is complete.
class Ordered_Lines
{
public:
    // `out` takes each line when its turn comes; `passed` is told each entry the order moves past.
    Ordered_Lines(std::function<void(const QString &)> out, std::function<void(int entry)> passed);

    void say(int entry, const QString &text);
    // Every line of `entry` has been said: the order moves on as far as it can.
    void complete(int entry);
    // The first entry that is not complete.
    int cursor() const { return at; }
    bool is_held(int entry) const { return held.count(entry) > 0; }
    // Everything held, in order (when the pass stops and nothing more will complete).
    void release_all();

private:
    struct Held
    {
        QStringList lines;
        bool done = false;
    };

    std::function<void(const QString &)> hand_on;
    std::function<void(int)> moved_past;
    std::map<int, Held> held;
    int at = 0;
};
