#pragma once

#include <QStringList>

// Makes installed files executable on Linux, carefully: it never follows a symbolic link, touches
// only regular files and directories, adds an execute bit only where the matching read bit is set
// (0600 becomes 0700, 0644 becomes 0755) and takes write permission away from group and others.
class Permission_Tool
{
public:
    // True only when `path` is a regular file or directory (not a link) and its mode was set.
    bool grant_permission(QString path);
    // Grants each path in turn; always true.
    bool grant_permissions(QStringList paths);

    // Whether an installed file of this name is made executable: a name without a dot, a shared
    // library (".so" at the end or before a version, "libx.so.1.2", in any letter case) or a
    // shell script (".sh").
    static bool needs_execute_permission(const QString &file_name);

    // The mode the rule gives a file whose permission bits are `mode` (owner, group, others as
    // 0777 octal bits; other bits are kept).
    static unsigned executable_mode(unsigned mode);
};
