#pragma once

#include "postgate.h"

#include <QString>
#include <QThread>

#include <atomic>

struct DeviceIdentity;

// Watches that exactly one known Q-PIX stays present; reports and ends when not. stop() (or
// requestInterruption()) ends it at the next check or pause; once stop() has returned nothing is posted.
class DisconnectDetectThread : public QThread
{
    Q_OBJECT

public:
    static constexpr int DefaultPauseMs = 1000;

    explicit DisconnectDetectThread(QObject *parent = nullptr);
    ~DisconnectDetectThread() override;

    void setPauseMs(int ms) { mPauseMs = ms; }
    int pauseMs() const { return mPauseMs; }
    // Never waits for the thread.
    void stop();
    // With a device path, presence is that unit's own: it is there while its path is listed, whatever else
    // is plugged in. Set before start().
    void setDevicePath(const QString &path) { mDevicePath = path; }

signals:
    void PostAppStatusMessage(QString message);
    void PostConnectionStatus(QString message, int code);

protected:
    void run() override;

private:
    DeviceIdentity look() const;

    std::atomic<int> mPauseMs {DefaultPauseMs};
    QString mDevicePath;
    PostGate mPosts {*this};
};
