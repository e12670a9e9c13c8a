#include "support/permission_tool.h"

#include <QFile>

bool Permission_Tool::grant_permission(QString path)
{
    if (!QFile::exists(path))
        return false;
    // 755, never 777: a world-writable program would let any local user replace it.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                           QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);
}

bool Permission_Tool::grant_permissions(QStringList paths)
{
    for (const QString &path : paths)
        grant_permission(path);
    return true;
}
