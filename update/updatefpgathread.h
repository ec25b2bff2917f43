#pragma once

#include "devicechannel.h"
#include "errorcodes.h"
#include "imageheader.h"
#include "postgate.h"
#include "serialnumber.h"
#include "updatefailure.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// One firmware update phase per start: the CPU phase or the FPGA phase, by the staged image.
class SharedImages;

class UpdateFPGAThread : public QThread
{
    Q_OBJECT

public:
    // How often at most PostUpdateProgressBatch is sent while pages are written.
    static constexpr int ProgressBatchMs = 100;

    explicit UpdateFPGAThread(QObject *parent = nullptr);
    ~UpdateFPGAThread() override;

    void setCpuImagePath(const QByteArray &path);
    void setFpgaImagePath(const QByteArray &path);
    // Stages the CPU (true) or FPGA (false) image; false when it could not be staged.
    bool prepareImage(bool cpu);
    void setLegacyErase(bool legacy);
    // Staging then takes its bytes from images, read once for every thread that shares them.
    void setSharedImages(std::shared_ptr<SharedImages> images) { mSharedImages = std::move(images); }
    bool legacyErase() const { return mLegacyErase; }
    // What prepareImage staged; kind 0 when nothing is.
    ImageHeaderRecord stagedHeader() const { return mHeader; }
    // Why the last prepareImage staged nothing, for the user; empty after one that staged its image.
    QString stagingProblem() const { return mStagingProblem; }

    // The device the runs talk to, the process's own unless set; set only while no run is going. With a
    // device path, a run judges its report by whether that device is still listed, not by there being
    // exactly one Q-PIX: other units may be updated at the same time.
    void setChannel(DeviceChannel channel, const QString &devicePath = QString());

    // Cooperative stop: the run ends between two reports and, once this returns, emits nothing more.
    // Never waits for the device.
    void stop();

    // Why the phase that last reported UpdateFailed failed; None after a success.
    UpdateFailure lastFailure() const { return mLastFailure; }
    // What one identification found when the last run reported: -1 the one known Q-PIX, else the
    // IdentifyCode of what was there instead. Taken on the run's own thread, just before its report.
    int identityAtReport() const { return mIdentityAtReport; }
    // Whether the last run got as far as its erase: false means its image's area is as it was. Read after a
    // stop() it is exact for everything that run will still do.
    bool eraseStarted() const { return mEraseStarted; }
    // Called on the run's thread just before a phase erases anything; set only while no run is going.
    void setBeforeEraseHook(std::function<void()> hook) { mBeforeErase = std::move(hook); }

    // Runs on the caller's thread; 0 when the device stored the number. The cause of a failure goes to
    // outcome when given.
    int setSerialNumber(const QByteArray &serial, SerialNumberResult *outcome = nullptr);

signals:
    void PostAppStatusMessage(QString message);
    void PostUpdateProgressMessage(QString message, int value);
    void PostUpdateNextThread();
    // One per page programmed.
    void PostUpdateProgressAmount(int progress);
    // The same values in batches: the first page's at once, then at most one batch per ProgressBatchMs,
    // and what is left before the phase's completion. A receiver on another thread is then woken a few times
    // a second instead of for every page.
    void PostUpdateProgressBatch(QVector<int> progress);
    void PostFPGAUpdateComplete(QString message, ErrorCodes success);
    void ResetUpdateProgress(int progressMode);

protected:
    void run() override;

private:
    bool loadImage(bool cpu);
    bool stillListed() const;
    void complete(uint32_t kind, UpdateFailure failure);
    void reportProgress(int progress);

    // The staged image's own bytes and its header.
    QByteArray mImage;
    ImageHeaderRecord mHeader;
    QString mStagingProblem;
    std::shared_ptr<SharedImages> mSharedImages;
    DeviceChannel mChannel = processChannel();
    QString mDevicePath;
    QByteArray cpuImagePath;
    QByteArray fpgaImagePath;
    int imageKind = 0;
    std::atomic<bool> mLegacyErase {false};
    std::atomic<UpdateFailure> mLastFailure {UpdateFailure::None};
    std::atomic<int> mIdentityAtReport {-1};
    std::atomic<bool> mEraseStarted {false};
    std::function<void()> mBeforeErase;
    // Progress of the running phase not yet sent in a batch, and when the last batch went.
    QVector<int> mProgressBatch;
    std::optional<std::chrono::steady_clock::time_point> mLastProgressBatch;
    // Whether anyone takes every page's value, looked up once per run.
    bool mProgressPerPage = true;
    PostGate mPosts {*this};
};
