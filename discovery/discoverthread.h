#pragma once

#include "postgate.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

struct DeviceIdentity;
enum class ProbeFailure;

// One discovery pass per start: scan, open, FU mode, status report. stop() (or requestInterruption()) ends
// the pass at its next step, pause or device read; once stop() has returned nothing more is posted.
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
    // How many more looks follow a first one that finds no Q-PIX; 0 gives one look. Set before start().
    void setScanAttempts(int attempts) { mScanAttempts = attempts; }
    // A look that sees more than one Q-PIX or an unknown model ends the pass there: waiting changes
    // neither, and a script or a person should hear of it at once. Set before start().
    void setReportRefusalAtOnce(bool atOnce) { mRefusalAtOnce = atOnce; }
    // Never waits for the pass.
    void stop();

signals:
    void PostAppStatusMessage(QString message);
    void PostConnectionStatus(QString message, int code);
    void PostModuleVersion(uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor);
    void PostModuleType(uint32_t type);
    void PostModuleSerial(QString sn);

protected:
    void run() override;

private:
    // Emits unless a stop was requested; false when it was.
    template<typename Emit>
    bool post(Emit signal);
    void report(const QString &appMessage, const QString &message, int code);
    // Where no device of ours is listed, a CPU boot loader may wait for its firmware: reported, and true,
    // when one or more are on the bus.
    bool reportBootLoaders(const DeviceIdentity &identity);
    // The status of a Q-PIX that could not be opened.
    void reportOpenFailure(ProbeFailure failure, const QString &detail);

    // One look: identifies, and tells of a Q-PIX found as soon as it is.
    DeviceIdentity look();
    // The look found nothing usable, and nothing more will be found by waiting for it.
    bool settled(const DeviceIdentity &identity) const;

    std::atomic<int> mPauseMs {DefaultPauseMs};
    int mScanAttempts = ScanAttempts;
    bool mRefusalAtOnce = false;
    PostGate mPosts {*this};
};
