#pragma once

#include "engine/staged_install.h"
#include "support/result.h"

#include <QString>
#include <QStringList>
#include <QVector>

// The edition an update replaced, kept in the working area (TEMP/previous/) so that the user can
// return to it: the old copies of the files the update replaced, and the list of files it added.
// One edition only: the next update replaces it. A roll back puts it back through a journaled
// install like any update.
class Previous_Edition
{
public:
    struct File
    {
        QString path; // below the installation root, "/bin/app"
        QString kept; // the old copy, in the kept edition's folder
        QString md5;
        qint64 size = 0;
    };
    struct Kept
    {
        QString edition;     // the edition kept
        QString replaced_by; // the edition the update installed
        QString main_path;   // the main program, below the root (may be empty)
        QVector<File> files;
        QStringList added;      // files the update added, below the root
        QStringList added_dirs; // folders it made for them, deepest first
        qint64 bytes = 0;       // what the kept copies take on disk
    };

    static QString dir_of(const QString &temp_dir) { return temp_dir + "/previous"; }

    // Keeps the old copies of an update that has just been committed (moved, not copied, out of
    // the install's staging area), replacing the edition kept before. On failure nothing is kept.
    static Result keep(const QString &temp_dir, const QString &root, const Kept &about,
                       const QVector<Staged_Install::Replaced> &replaced, qint64 *bytes);

    // Reads the kept edition, checking everything it names like any file found in the working
    // area: paths inside the installation by the manifest's rules, old copies regular files in the
    // kept folder. False (with the reason) when there is none or it cannot be used.
    static Result load(const QString &temp_dir, Kept *kept);
    static void forget(const QString &temp_dir);
};
