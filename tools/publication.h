#pragma once

#include "tools/lighter_forms.h"
#include "tools/progress_line.h"
#include "tools/publish_options.h"
#include "tools/release_file.h"
#include "tools/stamped_digests.h"
#include "tools/verified_store.h"

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <optional>

class QTextStream;

// One publication, a stage at a time. Each stage returns what stops the publication, or an empty
// string. The manifest, which names everything else, is written last: until then nothing that is
// served has changed, so a publication is all or nothing.
class Publication
{
public:
    Publication(const Publish_Options &o, QTextStream &err) : o(o), progress(err, o.show_progress) {}

    // The stages, in the order they run.
    QString check_options();      // the options on their own
    QString read_signing_key();   // when the release is to be signed
    QString check_published();    // what installations of the published release trust; the serial
    QString gather_files();       // the release's files, checked as the updater checks paths
    QString prepare_update_ini(); // a Config/update.ini that names the new edition
    QString digest_files();       // MD5 and SHA-256 of every file; remembered ones are not read
    QString write_forms();        // compressed forms and patches, where they save enough
    QString store_notes();        // the release notes, stored by their content
    QString make_manifest();      // the manifest, read back as the updater reads it
    QString store_files();        // the content-addressed files, flushed once
    QString write_manifest();     // the serial, the signature and, last, the manifest
    // What the next publication need not read again.
    void remember_sources();
    void print_summary(QTextStream &out) const;

    const QString &signing_public_key() const { return public_key; }
    // Where the update.ini installers ship is stored, or nothing when the release has none.
    QString shipped_update_ini() const;

private:
    int index_of(const QString &path) const;
    // Whether the manifest in `manifest_bytes` reads back, as the updater reads it, as written.
    QString read_back();
    // A folder of this publication's own, for files it writes before they are published.
    QString scratch_path();

    const Publish_Options &o;
    Progress_Line progress;
    std::optional<QTemporaryDir> scratch; // made when first needed

    QByteArray private_key;
    QString public_key;
    QString manifest_path;
    QString serial_file;
    qint64 highest_serial = -1;
    qint64 serial = -1;

    QDir release;
    QString output_path;
    QVector<Release_File> files;
    QMap<QString, int> left_out; // working folder -> files in it
    bool left_out_config = false;
    int left_out_output = 0;
    QString main_path;

    qint64 started_ns = 0;
    QVector<File_Stamp> read_as;
    qint64 bytes = 0;
    QString sources_record;
    std::optional<Stamped_Digests> remembered;
    std::optional<Verified_Store> verified;
    Lighter_Forms lighter;
    QString notes_url;
    QString notes_md5;
    int main_number = -1;
    QByteArray manifest_bytes;
    int fresh = 0;
    QString removed_signature;
};
