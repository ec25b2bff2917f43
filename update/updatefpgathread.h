#pragma once

#include "errorcodes.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

// One firmware update phase per start: the CPU phase or the FPGA phase, by the staged image.
class UpdateFPGAThread : public QThread
{
    Q_OBJECT

public:
    explicit UpdateFPGAThread(QObject *parent = nullptr);
    ~UpdateFPGAThread() override;

    void setCpuImagePath(const QByteArray &path);
    void setFpgaImagePath(const QByteArray &path);
    // Stages the CPU (true) or FPGA (false) image; false when it could not be staged.
    bool prepareImage(bool cpu);
    void setLegacyErase(bool legacy);
    bool legacyErase() const { return mLegacyErase; }

    // Cooperative stop: the run ends between two reports and emits nothing more.
    void stop();

    // Runs on the caller's thread; 0 when the device stored the number.
    int setSerialNumber(const QByteArray &serial);

signals:
    void PostAppStatusMessage(QString message);
    void PostUpdateProgressMessage(QString message, int value);
    void PostUpdateNextThread();
    void PostUpdateProgressAmount(int progress);
    void PostFPGAUpdateComplete(QString message, ErrorCodes success);
    void ResetUpdateProgress(int progressMode);

protected:
    void run() override;

private:
    std::unique_ptr<quint8[]> imageBuffer;
    QByteArray cpuImagePath;
    QByteArray fpgaImagePath;
    int imageKind = 0;
    std::atomic<bool> mLegacyErase {false};
};
