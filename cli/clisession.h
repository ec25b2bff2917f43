#pragma once

#include "disconnectdetectthread.h"
#include "discoverthread.h"
#include "errorcodes.h"
#include "updatefpgathread.h"
#include "updatesession.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTextStream>

#include <cstdint>

// Exit codes of qpix-cli, for scripts.
enum CliExitCode {
    ExitOk = 0,
    ExitFailed = 1, // the update or the serial number did not take
    ExitUsage = 2, // bad arguments or a refused image file
    ExitNoDevice = 3, // no single known Q-PIX could be reached
};

// One command against the one Q-PIX: scan, then show, update or program it. Ends with finished(exitCode).
class CliSession : public QObject
{
    Q_OBJECT

public:
    enum class Command { Info, Update, Serial };

    struct Options
    {
        Command command = Command::Info;
        int scanPauseMs = DiscoverThread::DefaultPauseMs;
        int monitorPauseMs = DisconnectDetectThread::DefaultPauseMs;
        QString cpuImage; // empty: the built-in images
        QString fpgaImage;
        bool force = false;
        QString serial; // K and seven digits
    };

    CliSession(const Options &options, QTextStream &out, QTextStream &err, QObject *parent = nullptr);
    ~CliSession() override;

    // Validates the options; false (with a message on err) when the command cannot run.
    bool start();

    // SIGINT, SIGTERM or SIGHUP arrived. While firmware is being written one Ctrl-C only warns; a second
    // within SecondInterruptMs, or any other of the three, stops the update between two reports. The
    // session then ends with 128 + the signal's number.
    void interrupt(int signalNumber);
    static constexpr int SecondInterruptMs = 10000;

signals:
    void finished(int exitCode);

private:
    void onConnectionStatus(const QString &message, int code);
    void onConnected();
    void startUpdate();
    // The chosen files judged for this device's erase plan; false (with the reasons on err) when refused.
    bool chosenImagesFit();
    void onUpdateFinished(UpdateSession::Result result);
    void onProgress(int progress);
    void onPhaseComplete(const QString &phase, ErrorCodes success);
    void programSerial();
    void finish(int exitCode);

    Options mOptions;
    QTextStream &mOut;
    QTextStream &mErr;
    DiscoverThread mDiscoverThread;
    UpdateFPGAThread mUpdateThread;
    DisconnectDetectThread mMonitorThread;
    uint32_t mModuleType = 0;
    QString mCpuVersion;
    QString mFpgaVersion;
    QString mSerial;
    UpdateSession mSession {mUpdateThread};
    int mLastProgressStep = -1;
    QElapsedTimer mFirstInterrupt;
    bool mFinished = false;
};
