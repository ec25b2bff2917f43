/*
 * Saves a picture of the window, or of a box over it, and ends the program with 0 when saved and 1
 * otherwise, as environment variables direct. scheduleScreenshot only arms a timer and returns, so
 * the application's event loop must run afterwards. With a scan requested, the timer clicks the
 * scan button and one of two waiters polls by re-arming itself until its target shows or its time
 * is spent.
 */
#include "screenshot.h"

#include "applog.h"
#include "mainwindow.h"

#include <QApplication>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

namespace {
const char *const PathVariable = "QPIX_SCREENSHOT";
const char *const ScanVariable = "QPIX_SCREENSHOT_SCAN";
const char *const BoxValue = "box";
// Lets the first paint and the window manager settle before the grab.
constexpr int SettleMs = 500;
constexpr int PollMs = 100;
// A scan makes up to ten attempts a second apart; leave room for that.
constexpr int DevicePageTimeoutMs = 30000;
constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;

void saveAndQuit(QWidget *window, const QString &path)
{
    const bool saved = window->grab().save(path);
    if (!saved)
        qCWarning(lcApp, "Could not save the screenshot to %s", qPrintable(path));
    QApplication::exit(saved ? ExitSuccess : ExitFailure);
}

// Each round passes on PollMs less: 30000 ms at 100 ms makes 300 waits. The page is tested before
// the remaining time, so it still counts at 0. The budget sums the timer intervals, not the time
// that really passed.
void waitForDevicePage(QPointer<MainWindow> window, const QString &path, int remainingMs)
{
    if (!window)
        return;
    if (window->mainUi().mQpixWidget->isVisible()) {
        // The versions reach the page with the next refresh.
        QTimer::singleShot(
            MainWindow::RefreshIntervalMs + SettleMs, window, [window, path] { saveAndQuit(window, path); });
        return;
    }
    if (remainingMs <= 0) {
        qCWarning(lcApp, "No device page appeared; no screenshot taken");
        QApplication::exit(ExitFailure);
        return;
    }
    QTimer::singleShot(PollMs, window,
        [window, path, remainingMs] { waitForDevicePage(window, path, remainingMs - PollMs); });
}

// A modal box runs its own event loop, in which these timers still fire, so polling finds the box
// while it waits for the user.
void waitForBox(QPointer<MainWindow> window, const QString &path, int remainingMs)
{
    if (!window)
        return;
    if (QWidget *box = QApplication::activeModalWidget()) {
        QPointer<QWidget> shown(box);
        QTimer::singleShot(SettleMs, box, [shown, path] { saveAndQuit(shown, path); });
        return;
    }
    if (remainingMs <= 0) {
        qCWarning(lcApp, "No box appeared; no screenshot taken");
        QApplication::exit(ExitFailure);
        return;
    }
    QTimer::singleShot(
        PollMs, window, [window, path, remainingMs] { waitForBox(window, path, remainingMs - PollMs); });
}
} // namespace

void scheduleScreenshot(MainWindow &window)
{
    const QString path = qEnvironmentVariable(PathVariable);
    if (path.isEmpty())
        return;
    const QString scan = qEnvironmentVariable(ScanVariable);
    QPointer<MainWindow> target(&window);
    QTimer::singleShot(SettleMs, &window, [target, path, scan] {
        // Unset, empty and "0" all mean no scan; a value other than "box", such as "1", waits for
        // the device page.
        if (scan.isEmpty() || scan == QLatin1String("0")) {
            saveAndQuit(target, path);
            return;
        }
        target->unknownUi().detectDevicesPushButton->click();
        if (scan == QLatin1String(BoxValue))
            waitForBox(target, path, DevicePageTimeoutMs);
        else
            waitForDevicePage(target, path, DevicePageTimeoutMs);
    });
}
