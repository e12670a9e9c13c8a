#pragma once

#include "support/result.h"

#include <QString>
#include <QStringList>

// Which installations take a new edition while the vendor releases it gradually, and which
// editions an installation has declined by rolling them back.
//
// Each installation draws a random identifier once and keeps it in its working area. For an
// edition it falls in one of 100 buckets, a hash of the identifier and the edition; it takes the
// edition when its bucket lies below the manifest's percentage. Raising the percentage only adds
// buckets, so an installation once selected stays selected, and every run decides the same way.
class Rollout
{
public:
    // The installation's identifier, kept in `temp_dir`/installation.id: 32 hexadecimal digits,
    // drawn the first time (or when what stands there is not one); empty when none can be kept.
    static QString installation_id(const QString &temp_dir);
    static QString id_path(const QString &temp_dir) { return temp_dir + "/installation.id"; }

    // 0 to 99: where the installation `id` falls for `edition`.
    static int bucket(const QString &id, const QString &edition);
    static bool selected(const QString &id, const QString &edition, int percent)
    {
        return bucket(id, edition) < percent;
    }

    // The editions rolled back on the installation, kept in `temp_dir`/declined_editions, one per
    // line; they are not taken again.
    static QStringList declined(const QString &temp_dir);
    static Result decline(const QString &temp_dir, const QString &edition);
};
