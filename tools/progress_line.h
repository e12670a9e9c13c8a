#pragma once

#include <QElapsedTimer>
#include <QLocale>
#include <QString>
#include <QTextStream>

// One line on the terminal telling the phase, the bytes done of the total and the time left;
// nothing at all when not drawing (output to a file or a pipe).
class Progress_Line
{
public:
    Progress_Line(QTextStream &err, bool draw) : err(err), draw(draw) {}

    void start(const QString &phase_name, qint64 total_bytes)
    {
        phase = phase_name;
        total = total_bytes;
        done = 0;
        clock.start();
        shown.invalidate();
    }

    // Another `bytes` of the phase are done.
    void add(qint64 bytes)
    {
        done += bytes;
        if (!draw || (shown.isValid() && shown.elapsed() < 100 && done < total))
            return;
        shown.start();
        QString line = phase + " " + QLocale().formattedDataSize(done, 1, QLocale::DataSizeSIFormat) +
                       " of " + QLocale().formattedDataSize(total, 1, QLocale::DataSizeSIFormat);
        const qint64 ms = clock.elapsed();
        if (done > 0 && done < total && ms > 500)
            line += QString(", %1 s left").arg(qint64(double(total - done) * ms / done / 1000.0 + 0.5));
        err << "\r" << line.leftJustified(width) << Qt::flush;
        width = qMax(width, line.size());
    }

    // Ends the progress line, so the result starts on a line of its own.
    void finish()
    {
        if (draw && shown.isValid())
            err << "\n" << Qt::flush;
        shown.invalidate();
    }

private:
    QTextStream &err;
    bool draw;
    QString phase;
    qint64 total = 0;
    qint64 done = 0;
    int width = 0;
    QElapsedTimer clock;
    QElapsedTimer shown;
};
