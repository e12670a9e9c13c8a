#pragma once

#include <QString>

#include <limits>

// The lighter forms of a release file the publisher writes beside the plain one: the file
// compressed with zstd, and patches that rebuild it from the file of an earlier release.
namespace zstd_packer {

// The compressed form's window: what an updater must hold per file while it decompresses.
constexpr int window_log = 21;

// Compresses `source` at `level` and writes it to `target` (whole or not at all; not flushed: the
// caller flushes its store once) when it takes at most `worth_at_most` bytes. Returns its size
// (larger than `worth_at_most` when nothing was written; the file's own size when a quick look
// found that it will not shrink), or -1 with `error`.
qint64 compress_file(const QString &source, const QString &target, int level, QString *error,
                     qint64 worth_at_most = std::numeric_limits<qint64>::max());

// Writes to `target` (whole or not at all, not flushed) a patch that rebuilds `new_file` from
// `old_file` (the old file serves as the dictionary, as `zstd --patch-from` does). Both must be at most
// `max_size` bytes. The size written, or -1 with `error`.
qint64 make_patch(const QString &old_file, const QString &new_file, const QString &target, int level,
                  qint64 max_size, QString *error);

// The MD5 of what `compressed` decompresses to (with `dictionary` as its prefix, for a patch), or
// an empty string when it does not decompress. Checks what was written before it is published.
QString decompressed_md5(const QString &compressed, const QString &dictionary = QString());

} // namespace zstd_packer
