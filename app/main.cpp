#include "commandline.h"
#include "errorcodes.h"
#include "mainwindow.h"
#include "qpixresources.h"
#include "screenshot.h"
#include "startup.h"

#include "qpixversion.h"

#include <QApplication>
#include <QIcon>
#include <QMetaType>

#include <cstdint>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Fixed, not taken from the program's file name: qpix-cli keeps its update history in the same folder.
    QCoreApplication::setApplicationName(QStringLiteral("qpix-updater"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QPIX_VERSION_STRING));
    QGuiApplication::setDesktopFileName(QStringLiteral(QPIX_APP_ID));
    qRegisterMetaType<uint32_t>("uint32_t");
    // Judged after Qt has taken its own options (-display :1, -name x): they must not open the Developer
    // menu.
    const bool developerMode = developerModeRequested(QCoreApplication::arguments());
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
