#pragma once

#include "tools/publish_options.h"

#include <QString>
#include <QStringList>

class QTextStream;

// Turns a release directory into the static tree the updater reads: the manifest
// update/latest/inf_<Name>_<platform>.ini and the files under content-addressed URLs
// update/files/<md5>/<file name>. Refuses, writing nothing, what the updater could not install;
// the manifest is written last, so a publication is all or nothing.
class Release_Publisher
{
public:
    Release_Publisher(QTextStream &out, QTextStream &err) : out(out), err(err) {}

    // Exit status: 0 published, 1 refused or failed.
    int publish(const Publish_Options &options);

    // Writes a new private key (readable by its owner alone) and prints its public key.
    int keygen(const QString &key_path);

private:
    int refuse(const QString &message);
    void print_next_steps(const Publish_Options &o, const QString &public_key, const QString &update_ini_url);

    QTextStream &out;
    QTextStream &err;
};
