#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

// One discovery pass per start: scan, open, FU mode, status report.
class DiscoverThread : public QThread
{
    Q_OBJECT

public:
    static constexpr int ScanAttempts = 10;
    static constexpr int DefaultPauseMs = 1000;

    explicit DiscoverThread(QObject *parent = nullptr);
    ~DiscoverThread() override;

    // Tests shorten the pause between scan attempts; the product keeps one second.
    void setPauseMs(int ms) { mPauseMs = ms; }
    int pauseMs() const { return mPauseMs; }

signals:
    void PostAppStatusMessage(QString message);
    void PostConnectionStatus(QString message, int code);
    void PostModuleVersion(uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor);
    void PostModuleType(uint32_t type);
    void PostModuleSerial(QString sn);

protected:
    void run() override;

private:
    std::atomic<int> mPauseMs {DefaultPauseMs};
};
