#pragma once

#include <QStringList>

// Makes installed files executable on Linux: owner rwx, group and others r-x.
class Permission_Tool
{
public:
    // True only when the file exists and its mode was set.
    bool grant_permission(QString path);
    // Grants each path in turn; always true.
    bool grant_permissions(QStringList paths);
};
