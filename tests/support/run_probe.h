#pragma once

#include "engine/update_run.h"

#include <QDebug>
#include <QList>
#include <QStringList>

// Records what an update run reports: its lines (without time stamps), the total bar's values and
// how it ended.
class Run_Probe : public QObject
{
public:
    explicit Run_Probe(Update_Run &run) : recorded(&run)
    {
        connect(&run, &Update_Run::line, this, [this](const QString &text) { lines.append(text); });
        connect(&run, &Update_Run::total_progress, this, [this](int done, int total) {
            const double percent = double(done) / double(total) * 100.0;
            if (percent >= 0.0 && percent <= 100.0)
                total_bar.append(int(percent));
        });
        connect(&run, &Update_Run::finished, this, [this](Run_Outcome how, const QString &why) {
            ended = true;
            outcome = how;
            reason = why;
        });
    }

    bool has(const QString &text) const { return lines.contains(text); }
    // Whether the run's record holds the note `text` (time stamps aside).
    bool noted(const QString &text) const
    {
        for (const QJsonValue &note : recorded->run_record().noted())
            if (note.toString().mid(20) == text)
                return true;
        return false;
    }
    bool noted_starting(const QString &prefix) const
    {
        for (const QJsonValue &note : recorded->run_record().noted())
            if (note.toString().mid(20).startsWith(prefix))
                return true;
        return false;
    }
    bool has_starting(const QString &prefix) const
    {
        for (const QString &line : lines)
            if (line.startsWith(prefix))
                return true;
        return false;
    }

    Update_Run *recorded;
    QStringList lines;
    QList<int> total_bar;
    bool ended = false;
    Run_Outcome outcome = Run_Outcome::Failed;
    QString reason;
};

// True when `expected` appears in `messages` in this order (other lines may stand between).
inline bool has_in_order(const QStringList &messages, const QStringList &expected, QString *missing = nullptr)
{
    int at = 0;
    for (const QString &line : expected) {
        while (at < messages.size() && messages[at] != line)
            ++at;
        if (at == messages.size()) {
            if (missing)
                *missing = line;
            qInfo().noquote() << "missing:" << line << "\nin:\n" << messages.join('\n');
            return false;
        }
        ++at;
    }
    return true;
}
