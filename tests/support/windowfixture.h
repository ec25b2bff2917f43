#pragma once

#include "dialoganswerer.h"
#include "mainwindow.h"
#include "virtualqpix.h"

#include <QString>

#include <memory>

// A window on the offscreen platform with the virtual Q-PIX behind it, every dialog answered with OK and
// recorded. The status and workflow fixtures add what their tests record.
class WindowFixture
{
public:
    // Short enough that a ten-attempt scan or a disconnect takes well under a second.
    static constexpr int TestPauseMs = 20;
    // Generous bounds for a busy machine; nothing waits for them unless something is wrong.
    static constexpr int ReportTimeoutMs = 30000;

    // The window starts with the bus set to config (after its own first enumeration).
    WindowFixture(const VirtualQpix::Config &config, bool developerMode, int pauseMs);
    virtual ~WindowFixture();
    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    MainWindow &window() { return *mWindow; }
    const MainWindow &window() const { return *mWindow; }
    DialogAnswerer &answerer() { return mAnswerer; }
    const DialogAnswerer &answerer() const { return mAnswerer; }

    void pressScan();
    // Presses the scan button and waits until the device is presented as connected.
    bool scanUntilConnected();
    // Waits until the presence monitor has listed the bus since the device was presented as connected. A
    // device that changes before the monitor's first look is reported by nobody, so a test changes it after.
    bool waitUntilMonitored();
    // Deletes the window now; true when threads ran and every one of them has finished by then.
    bool destroyWindow(qint64 *elapsedMs);

    QString status() const;
    bool showsDevicePage() const;
    bool showsNoDevicePage() const;

    static VirtualQpix::Config devices(VirtualQpix::DeviceSet set);

protected:
    // Derived fixtures end the window before what records it.
    void endWindow() { mWindow.reset(); }

private:
    std::unique_ptr<MainWindow> mWindow;
    DialogAnswerer mAnswerer;
};
