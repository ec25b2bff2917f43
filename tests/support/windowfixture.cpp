/*
 * Sets a MainWindow up against a virtual device and works it through its own button and widgets.
 * The waiting helpers use QTest::qWaitFor(), which keeps processing events, so queued signals from
 * the worker threads still reach the window. waitUntilMonitored() needs a scan started before it,
 * and after destroyWindow() the helpers that read the window must not be called.
 */
#include "windowfixture.h"

#include "moduleinfo.h"
#include "threadshutdown.h"

#include <QtTest>

WindowFixture::WindowFixture(const VirtualQpix::Config &config, bool developerMode, int pauseMs)
    : mWindow(std::make_unique<MainWindow>(developerMode))
{
    // The program registers these at start-up; queued worker signals cannot carry them otherwise.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    VirtualQpix::reset(config);
    mWindow->discoverThread().setPauseMs(pauseMs);
    mWindow->disconnectDetectThread().setPauseMs(pauseMs);
}

WindowFixture::~WindowFixture()
{
    // Does nothing if destroyWindow() already ran.
    mWindow.reset();
    VirtualQpix::reset(devices(VirtualQpix::DeviceSet::None));
}

void WindowFixture::pressScan()
{
    mWindow->unknownUi().detectDevicesPushButton->click();
}

bool WindowFixture::scanUntilConnected()
{
    pressScan();
    return QTest::qWaitFor([this] { return mWindow->moduleInfo()->isConnected(); }, ReportTimeoutMs);
}

bool WindowFixture::waitUntilMonitored()
{
    // Once the scan has ended, the monitor is the only one that lists the bus.
    if (!QTest::qWaitFor([this] { return mWindow->discoverThread().isFinished(); }, ReportTimeoutMs))
        return false;
    // If 7 listings were seen by now, an eighth shows the monitor at work.
    const uint64_t seen = VirtualQpix::state().enumerations;
    return QTest::qWaitFor([seen] { return VirtualQpix::state().enumerations > seen; }, ReportTimeoutMs)
        && mWindow->disconnectDetectThread().isRunning();
}

bool WindowFixture::destroyWindow(qint64 *elapsedMs)
{
    // The thread addresses are collected while the window still exists; the lambda destroys it
    // later, inside the call.
    MainWindow *window = mWindow.get();
    const ShutdownResult result = destroyOwnerOfThreads([this] { mWindow.reset(); },
        {&window->discoverThread(), &window->disconnectDetectThread(), &window->updateThread()});
    *elapsedMs = result.elapsedMs;
    // Two running and two finished gives true; none running gives false, so a test whose threads
    // were idle cannot pass unnoticed.
    return result.running > 0 && result.finished == result.running;
}

QString WindowFixture::status() const
{
    return mWindow->mainUi().appStatusLabel->text();
}

bool WindowFixture::showsDevicePage() const
{
    const Ui::MainWindowUi &ui = mWindow->mainUi();
    // Both pages are told apart by visibility flags; the window itself is never shown.
    return !ui.mQpixWidget->isHidden() && ui.mUnknownWidget->isHidden();
}

bool WindowFixture::showsNoDevicePage() const
{
    const Ui::MainWindowUi &ui = mWindow->mainUi();
    return ui.mQpixWidget->isHidden() && !ui.mUnknownWidget->isHidden();
}

VirtualQpix::Config WindowFixture::devices(VirtualQpix::DeviceSet set)
{
    VirtualQpix::Config config;
    config.devices = set;
    return config;
}
