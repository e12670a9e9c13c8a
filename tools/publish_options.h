#pragma once

#include <QString>
#include <QStringList>

// What the vendor asks of one publication (update-publish's options).
struct Publish_Options
{
    QString release_dir;           // the suite's files as installed, relative to the installation root
    QString output_dir;            // the static tree to serve as the team-web site
    QString product;               // Current/Name
    QString platform;              // "win" or "linux"
    QString edition;               // exactly 5 characters
    QString main_program;          // path of the main program inside the release
    QString base_url;              // the team-web URL the tree will be served at
    bool write_update_ini = false; // publish a Config/update.ini naming the new edition
    QString team_web;              // TeamWeb of a written update.ini (default: base_url)
    bool include_product_config = false;
    bool include_all = false;      // also the updater's own working folders (TEMP/, log/, Update/Download/)
    QString sign_key_path;         // Ed25519 private key (PEM): sign the manifest
    bool new_key = false;          // sign with a key the published release neither is signed by nor names
    bool unsigned_release = false; // publish unsigned over a signed release
    QStringList trusted_keys;      // extra public keys a written update.ini trusts
    qint64 serial = -1;            // Current/Serial; -1: UTC seconds when signing, none otherwise
    int expires_days = 0;          // Current/Expires this many days ahead; 0: never
    int rollout = -1;              // Current/Rollout, the share of installations in percent; -1: all
    bool show_progress = false;    // draw progress on a terminal
    QStringList previous_dirs;     // earlier releases, as installed: patches from their files
    int compression_level = 19;    // zstd level of compressed files and patches; 0: neither
    QString notes_path;            // release notes (UTF-8 text) published beside the release
    // The level of compressed files under small_file_size. Above it, zstd saves a file of a few KB
    // a few bytes (level 9 saves two more than level 6, at nearly twice the time), fewer than the
    // headers of the request that fetches it. A level the vendor gives applies to every file.
    int small_file_level = 6;
    static constexpr qint64 small_file_size = 16 * 1024;

    // The zstd level for the compressed form of a file of `size` bytes.
    int level_for(qint64 size) const
    {
        return size < small_file_size ? qMin(compression_level, small_file_level) : compression_level;
    }
};
