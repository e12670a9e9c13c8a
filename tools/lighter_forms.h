#pragma once

#include "tools/release_file.h"

#include <QString>
#include <QVector>

struct Publish_Options;
class Progress_Line;
class Verified_Store;

// What the lighter forms of a release came to.
struct Lighter_Forms
{
    int compressed = 0;
    qint64 compressed_bytes = 0; // their sizes
    qint64 plain_bytes = 0;      // of the files they stand for
    int patches = 0;
    qint64 patch_bytes = 0;
    int left_out_patches = 0; // too large to be patched or saving too little
};

// Writes the compressed form of each file and its patches from the earlier releases into the
// file's content folder, keeping only those that save enough: a compressed file at least 10 % of
// the file, a patch at least 20 % of what would travel without it. Forms an earlier publication
// left there are used again once they decompress to the file. An empty string, or what failed.
QString write_lighter_forms(const Publish_Options &o, QVector<Release_File> &files, Progress_Line &progress,
                            Verified_Store &verified, Lighter_Forms *made);
