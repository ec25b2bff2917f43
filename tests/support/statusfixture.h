#pragma once

#include "signalrecorder.h"
#include "windowfixture.h"

#include <QImage>
#include <QString>

#include <memory>

// The window fixture with what the discovery thread posts recorded, and the status line noted at each
// dialog.
class StatusFixture : public WindowFixture
{
public:
    explicit StatusFixture(const VirtualQpix::Config &config, int pauseMs = TestPauseMs);
    ~StatusFixture() override;

    SignalRecorder &discovery() { return *mDiscovery; }

    // The status line as it was while the latest dialog was open.
    QString statusAtDialog() const { return mStatusAtDialog; }

    QImage devicePicture() const;
    QImage noDevicePicture() const;

    static QImage resourceImage(const char *path);

private:
    std::unique_ptr<SignalRecorder> mDiscovery;
    QString mStatusAtDialog;
};
