/*
 * Applies the embedded font to the whole application and fixes the main window's height at
 * startup.
 */
#include "startup.h"

#include "qpixresources.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QMainWindow>
#include <QMenuBar>

namespace {
const char *const FontResource = QpixResources::kFont;
const char *const FontFamily = "MyFont";
constexpr int FontRegistrationFailed = -1;
} // namespace

bool installApplicationFont()
{
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(FontResource)) == FontRegistrationFailed)
        return false;
    QApplication::setFont(QFont(QString::fromLatin1(FontFamily)));
    return true;
}

void fixWindowHeight(QMainWindow &window)
{
    // A 600 pixel window with a 24 pixel menu bar is locked at 624. Calling this again would add
    // the bar once more.
    const int height = window.height() + window.menuBar()->height();
    window.setMinimumHeight(height);
    window.setMaximumHeight(height);
}
