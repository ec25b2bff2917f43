#pragma once

#include "cliexitcode.h"
#include "disconnectdetectthread.h"
#include "discoverthread.h"
#include "errorcodes.h"
#include "interruptgate.h"
#include "progressline.h"
#include "repairsession.h"
#include "unitsession.h"
#include "updatefpgathread.h"
#include "updaterecord.h"
#include "updatesession.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTextStream>

#include <memory>

#include <cstdint>

// One command against the one Q-PIX: scan, then show, update or program it; or repair the one device that
// waits for its CPU firmware. Ends with finished(exitCode).
class CliSession : public QObject
{
    Q_OBJECT

public:
    enum class Command { Info, Update, Serial, Repair };

    struct Options
    {
        Command command = Command::Info;
        int scanPauseMs = DiscoverThread::DefaultPauseMs;
        int scanAttempts = DiscoverThread::ScanAttempts; // looks after the first while no Q-PIX is seen
        int monitorPauseMs = DisconnectDetectThread::DefaultPauseMs;
        QString cpuImage; // empty: the built-in images
        QString fpgaImage;
        bool force = false;
        bool allowOlder = false;
        QString serial; // K and seven digits
        bool json = false; // one JSON document on out, everything else on err
        bool terminal = false; // err is a terminal: progress is one redrawn line
        QString devicePath; // --device: the unit chosen among several; the others are left alone
        quint16 deviceProductId = 0;
    };

    CliSession(const Options &options, QTextStream &out, QTextStream &err, QObject *parent = nullptr);
    ~CliSession() override;

    // Validates the options; false (with a message on err) when the command cannot run.
    bool start();

    // SIGINT, SIGTERM or SIGHUP arrived. While firmware is being written one Ctrl-C only warns; a second
    // within SecondInterruptMs, or any other of the three, stops the update between two reports. The
    // session then ends with 128 + the signal's number.
    void interrupt(int signalNumber);
    static constexpr int SecondInterruptMs = InterruptGate::SecondInterruptMs;

signals:
    void finished(int exitCode);

private:
    void onConnectionStatus(const QString &message, int code);
    void onConnected();
    // --device: the chosen unit read on its own handle, told as a scan tells it.
    void probeChosenUnit();
    void startUpdate();
    // Renders why the update rules leave the Q-PIX alone; false when it is to be updated.
    bool refused(const UpdateVerdict &verdict);
    void noteImages(const QString &cpuPath, const QString &fpgaPath);
    // The images as the record describes them: as staged where the update staged them, read otherwise.
    QVector<UpdateRecord::Image> recordImages() const;
    qint64 imageSize(int phase) const;
    void onUpdateFinished(UpdateSession::Result result);
    void noteVersions(uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor);
    void startRepair();
    void onRepairConnected(uint32_t moduleType, uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor,
        uint32_t fpgaMinor, const QString &serial);
    void onRepairFinished(RepairSession::Result result);
    // Something is being written to the device: an update, or any step of a repair.
    bool writing() const { return mSession.isRunning() || mRepair.isRunning(); }
    // What the interrupted run leaves the device as, and what to run next.
    QString stoppedText() const;
    // A failed phase: what failed, why, and the next step.
    QString failedUpdateText(const QString &phase) const;
    void onProgress(int progress);
    void onPhaseComplete(const QString &phase, ErrorCodes success);
    void programSerial();
    // Keeps an update that never reached the Q-PIX in the history, as refused for this cause.
    void recordRefusal(UpdateFailure cause);
    // Ends the command: its result for --json (a fixed word) and the sentence for people.
    void finish(int exitCode, const QString &result, const QString &message = QString());
    // Where the sentences for people go: beside the JSON document, never into it.
    QTextStream &report() { return mOptions.json ? mErr : mOut; }
    QJsonObject infoDocument() const;
    QJsonObject updateDocument() const;
    QJsonObject serialDocument() const;

    Options mOptions;
    QTextStream &mOut;
    QTextStream &mErr;
    DiscoverThread mDiscoverThread;
    // The one Q-PIX: on the process's own handle after a scan, or the unit --device chose, on its own.
    std::unique_ptr<UnitSession> mUnitSession;
    UpdateFPGAThread &mUpdateThread;
    UpdateSession &mSession;
    DisconnectDetectThread mMonitorThread;
    // What the Q-PIX reported, as far as it has.
    UnitReport mUnit;
    bool mHaveVersions = false;
    bool mHaveSerial = false;
    RepairSession mRepair {mSession, mUpdateThread};
    ProgressLine mProgress;
    InterruptGate mInterrupts;
    bool mFinished = false;
    QString mResult;
    QString mMessage;
    NextStep mNextStep;

    // What the update's JSON document says, kept as the history record keeps it.
    QStringList mImagePaths;
    // The phases of an update that never ran: refused, or its repair stopped before it.
    QVector<UpdateRecord::Phase> mPhases;
    QElapsedTimer mUpdateClock;
    QByteArray mSerialSent;
};
