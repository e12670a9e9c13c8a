#pragma once

#include <QString>

// The lighter forms of a release file the publisher writes beside the plain one: the file
// compressed with zstd, and patches that rebuild it from the file of an earlier release.
namespace zstd_packer {

// The compressed form's window: what an updater must hold per file while it decompresses.
constexpr int window_log = 21;

// Writes `source` compressed at `level` to `target` (atomically). The size written, or -1 with
// `error`.
qint64 compress_file(const QString &source, const QString &target, int level, QString *error);

// Writes to `target` a patch that rebuilds `new_file` from `old_file` (the old file serves as the
// dictionary, as `zstd --patch-from` does). Both must be at most `max_size` bytes. The size
// written, or -1 with `error`.
qint64 make_patch(const QString &old_file, const QString &new_file, const QString &target, int level,
                  qint64 max_size, QString *error);

// The MD5 of what `compressed` decompresses to (with `dictionary` as its prefix, for a patch), or
// an empty string when it does not decompress. Checks what was written before it is published.
QString decompressed_md5(const QString &compressed, const QString &dictionary = QString());

} // namespace zstd_packer
