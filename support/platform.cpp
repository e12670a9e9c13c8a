#include "support/platform.h"

#include <QCoreApplication>
#include <QFileInfo>

bool is_windows_path(const QString &path)
{
    const QString head = path.left(2);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (head == QString(QChar(letter)) + ":")
            return true;
    }
    return false;
}

bool isWindows()
{
    return is_windows_path(QCoreApplication::applicationDirPath());
}

QString updater_dir_for(const QString &app_dir)
{
    const QFileInfo dir(app_dir);
    // Only a folder named exactly "bin" moves us up: a name merely containing "/bin"
    // (/opt/binaries/Suite, /srv/bin-tools) is an ordinary updater directory.
    return dir.fileName() == QLatin1String("bin") ? dir.path() : app_dir;
}
