#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// The log file of one run, in the installation's log directory: "<yyyy-MM-dd_hh_mm_ss>_update.log",
// UTF-8. Lines are kept in memory until the log is opened (a run opens it once it contacts the
// server or changes something); from then on every line is appended as it comes and handed to the
// system at every flush(), which the run does whenever its event loop turns (at least every 50 ms)
// and before every step that changes the installation, so a crash loses nothing that mattered.
class Run_Log
{
public:
    explicit Run_Log(const QString &log_dir) : dir(log_dir) {}

    // Lines written first when the log opens.
    void set_header(const QStringList &lines) { header = lines; }
    void add(const QString &stamped_line);
    // Creates the file with the header and the lines so far; true when it is open.
    bool open();
    bool is_open() const { return file.isOpen(); }
    void flush();
    QString path() const { return file.fileName(); }

private:
    void write(const QString &line);

    QString dir;
    QStringList header;
    QStringList waiting;
    QFile file;
};
