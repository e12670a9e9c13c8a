#include "engine/run_log.h"

#include "engine/run_text.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <limits>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

Run_Log::Run_Log(const QString &temp_dir) : temp_dir(temp_dir) {}

QString Run_Log::stream_path_in(const QString &temp_dir)
{
    return temp_dir + "/unsaved_update.log";
}

QString Run_Log::file_name_for(const QDateTime &time)
{
    QString name = time.toString("yyyy-MM-dd hh:mm:ss");
    name.replace(' ', '_').replace(':', '_');
    return name + "_update.log";
}

void Run_Log::add(const QString &stamped_line)
{
    if (file.isOpen() && !broken)
        append_line(stamped_line);
    else if (!ended)
        waiting.append(stamped_line);
}

void Run_Log::add(const QString &stamp, const QString &text)
{
    if (file.isOpen() && !broken)
        append_line(stamp, text);
    else if (!ended)
        waiting.append(stamp + QLatin1Char(' ') + text);
}

Result Run_Log::begin()
{
    if (file.isOpen())
        return Result();
    if (ended)
        return Result::failure(QString("the run has ended"));
    const Result made = make_own_dir(temp_dir);
    if (!made)
        return made;
    file.setFileName(stream_path_in(temp_dir));
    // Unbuffered: the lines are gathered here, and what the system took of them is then known.
    const Result opened =
        open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    if (!opened)
        return opened;
    const QStringList first = waiting;
    waiting = QStringList();
    for (const QString &line : first)
        add(line);
    sync();
    return Result();
}

void Run_Log::append_line(const QString &line)
{
    const int at = unwritten.size();
    append_utf8(unwritten, line);
    unwritten += '\n';
    line_added(at);
}

void Run_Log::append_line(const QString &stamp, const QString &text)
{
    const int at = unwritten.size();
    stamped.append(unwritten, stamp, text);
    line_added(at);
}

void Run_Log::line_added(int at)
{
    holds_nul = holds_nul || std::memchr(unwritten.constData() + at, '\0', size_t(unwritten.size() - at));
    // Gathered and written a block at a time: a write for each line (two through QIODevice) cost
    // a pass over many unchanged files a good part of its lines' time. A stream that cannot be
    // written (a full disk) keeps its whole blocks; the lines after them wait in memory, and the
    // log is written from both.
    if (unwritten.size() >= write_block)
        write_unwritten();
}

bool Run_Log::write_unwritten()
{
    if (unwritten.isEmpty())
        return true;
    // A write the system took only in part (a full disk) leaves the lines of the block here: the
    // file's whole lines end where `streamed` does, and the log is written from both.
    if (file.write(unwritten) != unwritten.size()) {
        broken = true;
        return false;
    }
    streamed += unwritten.size();
    unwritten.clear();
    return true;
}

void Run_Log::sync()
{
    if (file.isOpen() && !broken)
        write_unwritten();
}

QStringList Run_Log::lines_not_streamed() const
{
    // The block that could not be written, then the lines said after it.
    QStringList lines;
    if (!unwritten.isEmpty()) {
        lines = QString::fromUtf8(unwritten).split(QLatin1Char('\n'));
        lines.removeLast(); // after the last line end
    }
    return lines + waiting;
}

Result Run_Log::save_as(const QString &path)
{
    sync();
    if (!file.isOpen())
        return write_log(QString(), path, 0, waiting);
    // After a failed write the file holds the whole blocks written before it, and perhaps part of
    // the one that failed: only the whole ones are taken from it.
    if (broken)
        file.close();
    return write_log(stream_path_in(temp_dir), path, streamed, lines_not_streamed());
}

Result Run_Log::save_and_end(const QString &path)
{
    sync();
    const std::optional<Result> moved = move_stream_to(path);
    const Result saved = moved ? *moved : save_as(path);
    drop();
    return saved;
}

std::optional<Result> Run_Log::move_stream_to(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path) // the log takes the platform's line ends: it is always written out
    return std::nullopt;
#else
    // A pass over a large installation streams tens of megabytes; copying them into the log and
    // deleting the stream cost more than the rest of a pass with nothing to do. The stream is
    // moved only when it is the file this log opened, with no other name, and holds every line.
    if (!file.isOpen() || broken || holds_nul || !waiting.isEmpty() || !unwritten.isEmpty())
        return std::nullopt;
    const QByteArray from = QFile::encodeName(stream_path_in(temp_dir));
    struct stat opened, named;
    if (::fstat(file.handle(), &opened) != 0 || ::lstat(from.constData(), &named) != 0 ||
        !S_ISREG(named.st_mode) || named.st_nlink != 1 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        return std::nullopt;
    QDir().mkpath(QFileInfo(path).path());
    // A link at the log's name is replaced, never followed; a directory there refuses the rename
    // (and the copy then reports why). Another file system refuses it as well: the copy goes there.
    if (::rename(from.constData(), QFile::encodeName(path).constData()) != 0)
        return std::nullopt;
    // No line end after the last line, as a written log has none.
    const bool cut = streamed == 0 || ::ftruncate(file.handle(), streamed - 1) == 0;
    const QString why = cut ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    file.close();
    if (!cut) {
        QFile::remove(path); // a log with more than its lines would pass for the whole
        return Result::failure(why);
    }
    return Result();
#endif
}

void Run_Log::drop()
{
    ended = true;
    waiting = QStringList();
    unwritten = QByteArray();
    if (file.isOpen()) {
        file.close();
        remove_no_follow(stream_path_in(temp_dir));
    }
}

Result Run_Log::create_log_file(QFile &out)
{
    QDir().mkpath(QFileInfo(out.fileName()).path());
    const Result opened = open_no_follow(out, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    // The reason alone: whoever reports it names the log already.
    const QString named = out.fileName() + ": ";
    if (!opened && opened.error().startsWith(named))
        return Result::failure(opened.error().mid(named.size()));
    return opened;
}

Result Run_Log::write_log(const QString &stream, const QString &path, qint64 stream_bytes,
                          const QStringList &more_lines)
{
    QFile in(stream);
    if (!stream.isEmpty()) {
        const Result opened = open_no_follow(in, QIODevice::ReadOnly);
        if (!opened)
            return opened;
    }
    QFile out(path);
    if (const Result opened = create_log_file(out); !opened)
        return opened;
    const auto give_up = [&](const QString &why) {
        out.close();
        QFile::remove(path); // a log cut short would pass for the whole
        return Result::failure(why);
    };
    // The stream's lines, then the others; text mode gives the platform's line end, and none
    // follows the last line.
    QByteArray held;
    bool cut = false;
    qint64 left = stream_bytes < 0 ? std::numeric_limits<qint64>::max() : stream_bytes;
    auto put = [&](const QByteArray &block) {
        // A megabyte at a time: found with memchr, written without joining it to what was held.
        qint64 size = block.size();
        if (const void *nul = std::memchr(block.constData(), '\0', size_t(size))) {
            size = static_cast<const char *>(nul) - block.constData();
            cut = true;
        }
        if (size == 0)
            return true;
        const bool ends_line = block.at(int(size - 1)) == '\n';
        if (ends_line)
            --size;
        const bool whole = (held.isEmpty() || out.write(held) == held.size()) &&
                           (size == 0 || out.write(block.constData(), size) == size);
        held = ends_line ? QByteArray("\n") : QByteArray();
        return whole;
    };
    while (!cut && left > 0 && in.isOpen()) {
        const QByteArray block = in.read(qMin<qint64>(left, 1 << 20));
        if (block.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                return give_up(in.errorString());
            break;
        }
        left -= block.size();
        if (!put(block))
            return give_up(out.errorString());
    }
    for (int k = 0; !cut && k < more_lines.size(); ++k)
        if (!put(more_lines[k].toUtf8() + "\n"))
            return give_up(out.errorString());
    if (!out.flush())
        return give_up(out.errorString());
    out.close();
    if (out.error() != QFileDevice::NoError)
        return give_up(out.errorString());
    return Result();
}

Result Run_Log::rescue(const QString &temp_dir, const QString &log_dir, QString *kept_as)
{
    *kept_as = QString();
    const QString stream = stream_path_in(temp_dir);
    const Path_Kind kind = path_kind(stream);
    if (kind == Path_Kind::Missing)
        return Result();
    if (kind != Path_Kind::File || QFileInfo(stream).size() == 0) {
        remove_no_follow(stream);
        return Result();
    }
    // Never over another log: a later second is free.
    QDateTime time = QFileInfo(stream).lastModified();
    QString path = log_dir + "/" + file_name_for(time);
    for (int k = 0; k < 60 && QFileInfo::exists(path); ++k) {
        time = time.addSecs(1);
        path = log_dir + "/" + file_name_for(time);
    }
    const Result kept = write_log(stream, path);
    remove_no_follow(stream);
    if (kept)
        *kept_as = path;
    return kept;
}
