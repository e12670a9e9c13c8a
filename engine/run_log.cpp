#include "engine/run_log.h"

#include "engine/run_text.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFileInfo>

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
    if (file.isOpen())
        write(stamped_line);
    else if (!ended)
        waiting.append(stamped_line);
}

bool Run_Log::open(QString *error)
{
    if (file.isOpen())
        return true;
    if (ended || !make_own_dir(temp_dir, error))
        return false;
    file.setFileName(stream_path_in(temp_dir));
    if (!open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate, error))
        return false;
    for (const QString &line : qAsConst(waiting))
        write(line);
    waiting = QStringList();
    file.flush();
    return file.isOpen();
}

void Run_Log::write(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    // A stream that cannot be written (a full disk) is given up: the lines still reach the view,
    // and the log is written from there.
    if (file.write(bytes) != bytes.size())
        file.close();
}

void Run_Log::flush()
{
    if (file.isOpen() && !file.flush())
        file.close();
}

bool Run_Log::save_as(const QString &path, QString *error)
{
    flush();
    if (!file.isOpen()) {
        *error = Run_Text::tr("the lines of the run could not be kept in %1").arg(stream_path_in(temp_dir));
        return false;
    }
    return write_log(stream_path_in(temp_dir), path, error);
}

void Run_Log::discard()
{
    ended = true;
    waiting = QStringList();
    if (file.isOpen()) {
        file.close();
        remove_no_follow(stream_path_in(temp_dir));
    }
}

bool Run_Log::write_log(const QString &stream, const QString &path, QString *error)
{
    QFile in(stream);
    if (!open_no_follow(in, QIODevice::ReadOnly, error))
        return false;
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = out.errorString();
        return false;
    }
    // Each block but the line feed that ends the stream; text mode gives the platform's line end.
    QByteArray held;
    for (;;) {
        QByteArray block = in.read(1 << 20);
        const bool last = block.isEmpty();
        if (last && in.error() != QFileDevice::NoError) {
            *error = in.errorString();
            return false;
        }
        block.prepend(held);
        held.clear();
        const int nul = block.indexOf('\0');
        if (nul >= 0)
            block.truncate(nul);
        if (last && block.endsWith('\n'))
            block.chop(1);
        else if (!last && block.endsWith('\n')) {
            held = "\n";
            block.chop(1);
        }
        if (out.write(block) != block.size()) {
            *error = out.errorString();
            return false;
        }
        if (last || nul >= 0)
            break;
    }
    if (!out.flush()) {
        *error = out.errorString();
        return false;
    }
    out.close();
    return out.error() == QFileDevice::NoError;
}

QString Run_Log::rescue(const QString &temp_dir, const QString &log_dir, QString *error)
{
    const QString stream = stream_path_in(temp_dir);
    const Path_Kind kind = path_kind(stream);
    if (kind == Path_Kind::Missing)
        return QString();
    if (kind != Path_Kind::File || QFileInfo(stream).size() == 0) {
        remove_no_follow(stream);
        return QString();
    }
    // Never over another log: a later second is free.
    QDateTime time = QFileInfo(stream).lastModified();
    QString path = log_dir + "/" + file_name_for(time);
    for (int k = 0; k < 60 && QFileInfo::exists(path); ++k) {
        time = time.addSecs(1);
        path = log_dir + "/" + file_name_for(time);
    }
    const bool kept = write_log(stream, path, error);
    remove_no_follow(stream);
    return kept ? path : QString();
}
