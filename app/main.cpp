#include "app/platform.h"
#include "dialog/update_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFont>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QDir::setCurrent(updater_dir_for(QCoreApplication::applicationDirPath()));

    QFont font;
    if (isWindows())
        font.setFamily("Arial");
    font.setPixelSize(16);
    QApplication::setFont(font);

    Update_Dialog dialog;
    dialog.show();
    return app.exec();
}
