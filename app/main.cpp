#include "commandline.h"
#include "errorcodes.h"
#include "mainwindow.h"
#include "qpixresources.h"
#include "screenshot.h"
#include "startup.h"

#include <QApplication>
#include <QIcon>
#include <QMetaType>
#include <QStringList>

#include <cstdint>

int main(int argc, char *argv[])
{
    // Qt takes its own options (-display, ...) out of argv; every argument counts for developer mode.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QApplication app(argc, argv);
    qRegisterMetaType<uint32_t>("uint32_t");
    const bool developerMode = developerModeRequested(arguments);
    MainWindow window(developerMode);
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    installApplicationFont();
    fixWindowHeight(window);
#ifndef Q_OS_WIN
    // Windows takes the icon from the executable's own resource.
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(QpixResources::kAppIcon)));
#endif
    window.show();
#ifdef QPIX_SCREENSHOT_HOOK
    scheduleScreenshot(window);
#endif
    return app.exec();
}
