#pragma once

#include <QByteArray>
#include <QString>

// The publisher's file operations on its output. None waits for the disk: a publication flushes
// its store once, before the manifest that names it.
namespace publish_files {

// Makes `folder` and its parents; safe from any thread.
bool make_folder(const QString &folder, QString *error);

// Writes `path` whole or not at all (and its folder first).
bool write_atomically(const QString &path, const QByteArray &bytes, QString *error);

// Copies `source` to `target` through a temporary name.
bool copy_file(const QString &source, const QString &target, QString *error);

// Renames the file at `from` to `to`, replacing a file there.
bool move_into_place(const QString &from, const QString &to, QString *error);

// The file's bytes, or none when it cannot be read. For small files only.
QByteArray read_file(const QString &path);

// Whether the file at `path` holds exactly `bytes`, read through one buffer a block at a time.
bool holds_exactly(const QString &path, const QByteArray &bytes);

} // namespace publish_files
