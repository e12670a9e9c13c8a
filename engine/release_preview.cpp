/*
 * Sizes an update from the manifest and the installed files, and fetches the first lines of its
 * notes. download() and describe() are static and finish at once: the first fills a Download, the
 * second turns it into a phrase. fetch_notes() returns before the notes are there and reports
 * through notes_ready, for early refusals as well as for the end of the transfer.
 */
#include "engine/release_preview.h"

#include "engine/atomic_sink.h"
#include "engine/digest_cache.h"
#include "engine/form_chooser.h"
#include "engine/transfer_pool.h"
#include "support/digest.h"
#include "support/file_stamp.h"
#include "support/md5_tool.h"

#include <QFile>
#include <QFileInfo>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

Release_Preview::Download Release_Preview::download(const Manifest &manifest, const QString &root)
{
    Digest_Cache cache(root, Digest_Cache::path_in(root));
    cache.load();
    Download result;
    // A count of 0 or less still examines the first entry, as the pass does.
    const int entries = qMax(manifest.count(), 1);
    for (int n = 0; n < entries; ++n) {
        const Manifest::Entry entry = manifest.entry(n);
        const QString target = root + entry.path;
        const File_Stamp stamp = stamp_of(target);
        // An empty answer from the cache leads to hashing the whole file, so a check takes longer
        // the fewer files the cache still covers.
        QString local_md5 = cache.md5_of(target, stamp);
        if (local_md5.isEmpty())
            local_md5 = Md5_Tool().file_md5(target);
        if (entry.md5 == local_md5)
            continue;
        Form_Chooser::Situation situation;
        situation.local_md5 = local_md5;
        situation.installed_size = QFileInfo(target).size();
        const qint64 wire = Form_Chooser::choose(manifest, n, situation).source.size;
        // Counted before the size is looked at, so unknown_sizes cannot exceed files. Sizes of
        // 1000, -1 and 500 give 3 files, 1500 bytes and 1 unknown, told as "at least 1.5 KB (1500
        // bytes) in 3 files, 1 of unknown size".
        ++result.files;
        if (wire < 0)
            ++result.unknown_sizes;
        else
            result.bytes += wire;
    }
    return result;
}

QString Release_Preview::describe(const Download &download)
{
    if (download.files == 0)
        return "nothing";
    // Units step by 1024 and the unit is picked before rounding: 1048576 bytes read "1.0 MB", one
    // byte fewer reads "1024.0 KB".
    const double kb = double(download.bytes) / 1024.0;
    const QString size =
        (kb < 1024.0 ? QString::number(kb, 'f', 1) + " KB" : QString::number(kb / 1024.0, 'f', 1) + " MB") +
        " (" + QString::number(download.bytes) + " bytes)";
    const QString files = QString::number(download.files) + (download.files == 1 ? " file" : " files");
    if (download.unknown_sizes == 0)
        return size + " in " + files;
    if (download.unknown_sizes == download.files)
        return "unknown: " + files + ", of unknown size";
    return "at least " + size + " in " + files + ", " + QString::number(download.unknown_sizes) +
           " of unknown size";
}

Release_Preview::Release_Preview(Transfer_Pool &pool, QObject *parent) : QObject(parent), pool(pool) {}

void Release_Preview::fetch_notes(const Manifest &manifest)
{
    const QString address = manifest.value("Current", "Notes");
    const QString expected_md5 = manifest.value("Current", "Notes_Md5");
    auto answer = [this](const QStringList &lines, const QString &problem) {
        // Always after the caller has returned, as a transfer's end would be.
        QMetaObject::invokeMethod(
            this, [this, lines, problem] { emit notes_ready(lines, problem); }, Qt::QueuedConnection);
    };
    if (address.isEmpty()) {
        answer({}, QString());
        return;
    }
    if (expected_md5.isEmpty()) {
        answer({}, "the manifest gives no digest for them");
        return;
    }
    // The lambda connected below shares this pointer, which keeps the folder while the transfer
    // writes to it. QTemporaryDir deletes its folder when destroyed, so a plain local would take
    // it away as this function returns.
    auto scratch = QSharedPointer<QTemporaryDir>::create();
    if (!scratch->isValid()) {
        answer({}, "no scratch folder: " + scratch->errorString());
        return;
    }
    Transfer::Limits limits = pool.limits();
    limits.max_bytes = notes_limit;
    QString error;
    const QString path = scratch->filePath("notes.txt");
    Transfer *transfer =
        pool.start(QUrl(address, QUrl::StrictMode), std::make_unique<Atomic_Sink>(path), limits, &error);
    if (!transfer) {
        answer({}, error);
        return;
    }
    connect(transfer, &Transfer::completed, this, [this, transfer, scratch, path, expected_md5] {
        if (!transfer->succeeded()) {
            emit notes_ready({}, transfer->error_text());
            return;
        }
        if (!same_digest(transfer->stored_md5(), expected_md5)) {
            emit notes_ready({}, "their MD5 is " + transfer->stored_md5() + ", the manifest gives " +
                                     expected_md5);
            return;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            emit notes_ready({}, file.errorString());
            return;
        }
        QStringList lines;
        // At most 4096 bytes are read per turn, so a 5000-byte line fills two of the ten places
        // and one huge line cannot flood the output.
        while (lines.size() < shown_note_lines && !file.atEnd()) {
            QByteArray line = file.readLine(4096);
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            // Control characters of someone else's file do not reach the terminal.
            QString text = QString::fromUtf8(line);
            for (QChar &c : text)
                if (c.category() == QChar::Other_Control && c != '\t')
                    c = QChar('?');
            lines.append(text);
        }
        // An empty notes file ends here with no lines and no problem, the same answer as for a
        // manifest that names no notes.
        emit notes_ready(lines, QString());
    });
}
