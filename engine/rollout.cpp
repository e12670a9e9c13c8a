/*
 * Gives an installation a lasting random id, derives from it a number from 0 to 99 for each
 * edition, and remembers the editions declined. The id and the list live in small files of the
 * working area, read up to a limit; a file that cannot be read counts as empty.
 */
#include "engine/rollout.h"

#include "support/no_follow.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

namespace {

bool is_id(const QByteArray &text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

QByteArray read_small(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!open_no_follow(file, QIODevice::ReadOnly))
        return QByteArray();
    return file.read(limit);
}

} // namespace

QString Rollout::installation_id(const QString &temp_dir)
{
    const QByteArray kept = read_small(id_path(temp_dir), 64).trimmed();
    if (is_id(kept))
        return QString::fromLatin1(kept);
    // Four 32-bit words give 16 bytes, hence the 32 hex digits is_id() asks for. An id that cannot
    // be stored is not returned, since the next call would draw another.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray drawn = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    if (!make_own_dir(temp_dir) || !write_whole_file(id_path(temp_dir), drawn + "\n"))
        return QString();
    return QString::fromLatin1(drawn);
}

int Rollout::bucket(const QString &id, const QString &edition)
{
    const QByteArray digest =
        QCryptographicHash::hash(id.toUtf8() + '\n' + edition.toUtf8(), QCryptographicHash::Sha256);
    // The casts to quint8 keep a negative char from setting the higher bits. Leading bytes 00 00
    // 01 05 make 261, so bucket 61.
    const quint32 head = (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
                         (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
    return int(head % 100);
}

QStringList Rollout::declined(const QString &temp_dir)
{
    QStringList editions;
    for (const QByteArray &line : read_small(temp_dir + "/declined_editions", 64 * 1024).split('\n'))
        if (!line.trimmed().isEmpty())
            editions.append(QString::fromUtf8(line.trimmed()));
    return editions;
}

Result Rollout::decline(const QString &temp_dir, const QString &edition)
{
    QStringList editions = declined(temp_dir);
    if (editions.contains(edition))
        return Result();
    // Newest last: with 100 editions listed, a new one makes 101 and the oldest is dropped.
    editions.append(edition);
    // The list stays short: the latest editions are the ones a server may still offer.
    while (editions.size() > 100)
        editions.removeFirst();
    const Result made = make_own_dir(temp_dir);
    if (!made)
        return made;
    return write_whole_file(temp_dir + "/declined_editions", (editions.join('\n') + '\n').toUtf8());
}
