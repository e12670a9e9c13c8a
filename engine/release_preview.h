#pragma once

#include "engine/manifest.h"

#include <QObject>
#include <QString>
#include <QStringList>

class Transfer_Pool;

// What a check tells beside the verdict: how much an update would bring over the network, and
// the first lines of the release's notes. Nothing of the installation is changed: the local files
// are only read (their remembered digests used where still current), the notes fetched into a
// scratch folder of the system's.
class Release_Preview : public QObject
{
    Q_OBJECT

public:
    struct Download
    {
        int files = 0;         // entries whose installed copy differs
        qint64 bytes = 0;      // what those bring over the network, in the form each would come in
        int unknown_sizes = 0; // of them, entries whose size the manifest does not give
    };

    // The entries the pass would fetch for the installation at `root`, sized by the form each
    // would most likely travel in (a patch of the installed copy, the compressed file, the file).
    static Download download(const Manifest &manifest, const QString &root);
    // "12.3 MB (12897484 bytes) in 4 files", "at least 1.5 KB (1536 bytes) in 4 files, 1 of
    // unknown size", "unknown: 2 files, of unknown size", "nothing".
    static QString describe(const Download &download);

    // At most this many lines of the notes are told; the notes file itself may hold 1 MB.
    static constexpr int shown_note_lines = 10;
    static constexpr qint64 notes_limit = 1024 * 1024;

    Release_Preview(Transfer_Pool &pool, QObject *parent = nullptr);

    // Fetches the notes the manifest names (Current/Notes, checked against Current/Notes_Md5);
    // notes_ready follows, at once when there are none.
    void fetch_notes(const Manifest &manifest);

signals:
    // The notes' first lines, or `problem` when they name notes that cannot be shown.
    void notes_ready(const QStringList &first_lines, const QString &problem);

private:
    Transfer_Pool &pool;
};
