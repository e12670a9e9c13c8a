#pragma once

#include "tools/stamped_digests.h"

#include <QString>

// What earlier publications wrote into the output and checked there, by the MD5 of the content
// each file stands for.
class Verified_Store
{
public:
    explicit Verified_Store(const QString &output_dir)
        : root(output_dir + "/"), checked(output_dir + "/.update-publish/verified")
    {
    }

    // Safe from any thread while nothing is added. `size`, when given, gets the file's size.
    bool holds(const QString &path, const QString &md5, qint64 *size = nullptr) const
    {
        const File_Stamp *const recorded =
            path.startsWith(root) ? checked.recorded_stamp(path.mid(root.size()), md5) : nullptr;
        if (!recorded)
            return false;
        const File_Stamp stamp = Stamped_Digests::stamp_without_device(path);
        if (!stamp.valid() || stamp != *recorded)
            return false;
        if (size)
            *size = stamp.size;
        return true;
    }
    void add(const QString &path, const QString &md5)
    {
        if (path.startsWith(root))
            checked.remember(path.mid(root.size()), Stamped_Digests::stamp_without_device(path), md5);
    }
    bool write_record() const { return checked.write_record(); }

private:
    QString root;
    Stamped_Digests checked;
};
