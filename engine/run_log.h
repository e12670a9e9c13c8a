#pragma once

#include "support/message_line.h"
#include "support/result.h"

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

// The lines of a run as they are written, streamed to "TEMP/unsaved_update.log" (UTF-8, a line
// feed after each) so that a run which dies before its log is saved loses none of them: the next
// start moves the file into the log folder. The log itself is written whole when the run saves it
// (the window writes its pane; a run without a window copies this stream), and the stream goes.
class Run_Log
{
public:
    explicit Run_Log(const QString &temp_dir);

    void add(const QString &stamped_line);
    // The same line given as its stamp and its text: written without being joined first.
    void add(const QString &stamp, const QString &text);
    // Starts streaming: creates the file and writes the lines that waited for it in memory.
    Result begin();
    bool is_open() const { return file.isOpen(); }
    void sync();
    // Writes the lines so far as a log file at `path`.
    Result save_as(const QString &path);
    // The same, and the stream ends (as drop() ends it): where it holds exactly what the log would,
    // it becomes the log by a rename instead of being copied.
    Result save_and_end(const QString &path);
    // Ends the stream and removes its file; later lines are not kept.
    void drop();

    static QString stream_path_in(const QString &temp_dir);
    // "<yyyy-MM-dd_hh_mm_ss>_update.log" for `time`.
    static QString file_name_for(const QDateTime &time);
    // Opens a log at `out`'s name for writing (as text), making its folder. A link standing at
    // that name is replaced by the log, never written through: the log folder is where anyone
    // who may change the installation can plant one, and the updater may run with more rights.
    static Result create_log_file(QFile &out);
    // Writes the first `stream_bytes` bytes of the stream at `stream` (all of it when negative),
    // then `more_lines`, as a log at `path`: the platform's line ends, none after the last line,
    // nothing from a NUL byte on. A log that cannot be written whole is removed.
    static Result write_log(const QString &stream, const QString &path, qint64 stream_bytes = -1,
                            const QStringList &more_lines = {});
    // Moves the stream that a run which died left in `temp_dir` into `log_dir`, named after the
    // time it was last written, at `kept_as` (left empty when there was none). It fails when the
    // log could not be kept; the stream goes all the same, so the next start does not fail again.
    static Result rescue(const QString &temp_dir, const QString &log_dir, QString *kept_as);

private:
    void append_line(const QString &line);
    void append_line(const QString &stamp, const QString &text);
    void line_added(int at); // the line that begins at `at` in `unwritten`
    bool write_unwritten();
    QStringList lines_not_streamed() const;
    // The outcome when the stream was moved to `path`, nothing when it stays to be copied.
    std::optional<Result> move_stream_to(const QString &path);

    QString temp_dir;
    QStringList waiting; // before the stream opens, and after it could not be written any more
    QFile file;
    static constexpr int write_block = 64 * 1024;
    QByteArray unwritten; // whole lines not yet handed to the stream
    qint64 streamed = 0;  // bytes of whole lines in the stream
    Stamped_Bytes stamped;
    bool broken = false;    // the stream could not be written: later lines wait in memory
    bool holds_nul = false; // a log ends at a NUL byte, so such a stream is copied up to it
    bool ended = false;
};
