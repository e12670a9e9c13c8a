#include "tools/publish_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace publish_files {

// Makes `folder` and its parents. The workers on every core make folders that share parents, and
// on Windows two that make the same one at once can each see the other's and give up; one at a
// time, each finds what the other made.
bool make_folder(const QString &folder, QString *error)
{
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    if (QDir().mkpath(folder))
        return true;
    *error = "the folder " + QDir::toNativeSeparators(folder) + " cannot be made";
    return false;
}

bool write_atomically(const QString &path, const QByteArray &bytes, QString *error)
{
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    *error = path + ": " + file.errorString();
    return false;
}

// Copies `source` to `target` through a temporary name, without waiting for the disk: the whole
// store is flushed once at its end.
bool copy_file(const QString &source, const QString &target, QString *error)
{
    const QString part = target + ".part";
    if (!make_folder(QFileInfo(target).path(), error))
        return false;
    QFile in(source);
    QFile to(part);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = source + ": " + in.errorString();
        return false;
    }
    if (!to.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = part + ": " + to.errorString();
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = source + ": " + in.errorString();
            return false;
        }
        if (got == 0)
            break;
        if (to.write(buffer.constData(), got) != got) {
            *error = part + ": " + to.errorString();
            to.remove();
            return false;
        }
    }
    to.close();
    return move_into_place(part, target, error);
}

bool move_into_place(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    QFile::remove(to);
    QFile file(from);
    if (file.rename(to))
        return true;
    *error = to + ": " + file.errorString();
    return false;
#else
    // One call that replaces the file there: QFile's rename refuses to, and looks at both names
    // first, which for a release of many small files is a good share of what storing it costs.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = to + ": " + QString::fromLocal8Bit(std::strerror(errno));
    return false;
#endif
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

bool holds_exactly(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != bytes.size())
        return false;
    std::vector<char> block(1 << 20);
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 got = file.read(block.data(), qint64(block.size()));
        if (got <= 0 || got > bytes.size() - done ||
            std::memcmp(block.data(), bytes.constData() + done, size_t(got)) != 0)
            return false;
        done += got;
    }
    return file.read(block.data(), 1) == 0;
}

} // namespace publish_files
