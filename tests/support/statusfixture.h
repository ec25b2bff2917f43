#pragma once

#include "dialoganswerer.h"
#include "mainwindow.h"
#include "signalrecorder.h"
#include "virtualqpix.h"

#include <QImage>
#include <QString>

#include <memory>

// A window on the offscreen platform with the virtual Q-PIX behind it, every dialog answered with OK.
class StatusFixture
{
public:
    // Short enough that a ten-attempt scan or a disconnect takes well under a second.
    static constexpr int TestPauseMs = 20;
    // Generous bounds for a busy machine; nothing waits for them unless something is wrong.
    static constexpr int ReportTimeoutMs = 30000;

    // The window starts with the bus set to config (after its own first enumeration).
    explicit StatusFixture(const VirtualQpix::Config &config, int pauseMs = TestPauseMs);
    ~StatusFixture();

    MainWindow &window() { return *mWindow; }
    DialogAnswerer &answerer() { return mAnswerer; }
    SignalRecorder &discovery() { return *mDiscovery; }
    // Deletes the window now; true when every thread that ran has finished by then.
    bool destroyWindow(qint64 *elapsedMs);

    // The status line and page as they were while the latest dialog was open.
    QString statusAtDialog() const { return mStatusAtDialog; }

    void pressScan();
    // Presses the scan button and waits until the device is presented as connected.
    bool scanUntilConnected();

    QString status() const;
    bool showsDevicePage() const;
    bool showsNoDevicePage() const;
    QImage devicePicture() const;
    QImage noDevicePicture() const;

    static VirtualQpix::Config devices(VirtualQpix::DeviceSet set);
    static QImage resourceImage(const char *path);

private:
    std::unique_ptr<MainWindow> mWindow;
    DialogAnswerer mAnswerer;
    std::unique_ptr<SignalRecorder> mDiscovery;
    QString mStatusAtDialog;
};
