#include "support/permission_tool.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

bool Permission_Tool::needs_execute_permission(const QString &file_name)
{
    const int last_dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (last_dot == -1 || (last_dot == file_name.size() - 3 && file_name.endsWith(QLatin1String(".sh"))))
        return true;
    // Asked of every file after a pass: a name without ".so" in any case cannot be a shared
    // library, and most names end here without being lowered and matched.
    static const QRegularExpression shared_library("\\.so(\\.[0-9]+)*$");
    return file_name.contains(QLatin1String(".so"), Qt::CaseInsensitive) &&
           shared_library.match(file_name.toLower()).hasMatch();
}

unsigned Permission_Tool::executable_mode(unsigned mode)
{
    unsigned result = mode;
    for (const unsigned read : {0400u, 0040u, 0004u}) {
        if (mode & read)
            result |= read >> 2; // the execute bit of the same class
    }
    return result & ~0022u;
}

#ifdef Q_OS_UNIX
bool Permission_Tool::grant_permission(QString path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before;
    if (::lstat(name.constData(), &before) != 0 || !(S_ISREG(before.st_mode) || S_ISDIR(before.st_mode)))
        return false;
    const mode_t mode = mode_t(executable_mode(before.st_mode & 07777));
    // Already right: nothing is written, so the file's change time stays as it is.
    if (mode == (before.st_mode & 07777))
        return true;
    // The mode is set through a descriptor opened without following links, so a link put in the
    // file's place after the test above cannot redirect it.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) // unreadable to us: the path was a regular file or directory a moment ago
        return ::chmod(name.constData(), mode) == 0;
    struct stat opened;
    const bool same =
        ::fstat(fd, &opened) == 0 && opened.st_ino == before.st_ino && opened.st_dev == before.st_dev;
    const bool set = same && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return set;
}
#else
bool Permission_Tool::grant_permission(QString path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink() || !(info.isFile() || info.isDir()))
        return false;
    const QFileDevice::Permissions current = QFile::permissions(path);
    unsigned mode = 0;
    const QFileDevice::Permission bits[] = {
        QFileDevice::ReadOwner, QFileDevice::WriteOwner, QFileDevice::ExeOwner,
        QFileDevice::ReadGroup, QFileDevice::WriteGroup, QFileDevice::ExeGroup,
        QFileDevice::ReadOther, QFileDevice::WriteOther, QFileDevice::ExeOther};
    for (int k = 0; k < 9; ++k)
        if (current & bits[k])
            mode |= 0400u >> k;
    mode = executable_mode(mode);
    QFileDevice::Permissions wanted =
        current & (QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    for (int k = 0; k < 9; ++k)
        if (mode & (0400u >> k))
            wanted |= bits[k];
    return QFile::setPermissions(path, wanted);
}
#endif

bool Permission_Tool::grant_permissions(QStringList paths)
{
    for (const QString &path : paths)
        grant_permission(path);
    return true;
}
