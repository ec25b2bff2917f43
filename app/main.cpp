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
#include <QTextStream>

#include <cstdint>

int main(int argc, char *argv[])
{
    // Answered before the application object, which needs a display.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    const CommandLineRequest request = commandLineRequest(rawArguments);
    if (request != CommandLineRequest::Window) {
        QTextStream(stdout) << (request == CommandLineRequest::Help ? commandLineHelpText()
                                                                    : commandLineVersionText());
        return 0;
    }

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
    window.fitToFont();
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
