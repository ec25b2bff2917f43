#pragma once

#include "repairfailure.h"
#include "repairthread.h"
#include "updaterecord.h"
#include "updatesession.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>

class UpdateFPGAThread;

// A repair as both front ends run it: the built-in CPU image loaded into the one boot loader and started,
// the Q-PIX it brings up found and opened, then the update of both firmwares from the built-in images,
// forced, on the front end's own update session, so that its progress and results show as an update's do.
// Speaks only through its signals and the update session's, on the thread that owns it. Every attempt that
// reached a boot loader goes into the history as a repair.
class RepairSession : public QObject
{
    Q_OBJECT

public:
    enum class Step { Idle, Loading, Waiting, Updating };
    enum class Result { Succeeded, Failed, Stopped };

    RepairSession(UpdateSession &update, UpdateFPGAThread &updateThread, QObject *parent = nullptr);
    ~RepairSession() override;

    void setContext(UpdateRecord::FrontEnd frontEnd, const QString &programVersion);
    // Where the record of an attempt that ended before its update is appended; empty means the user's
    // data folder. The update session writes the rest, so it is given the same path.
    void setRecordPath(const QString &path);
    RepairThread &thread() { return mThread; }

    // From start() until finished().
    bool isRunning() const { return mStep != Step::Idle; }
    Step step() const { return mStep; }
    // Why the last repair ended before its update; None when the update ran (its session tells how it went).
    RepairFailure lastFailure() const { return mLastFailure; }
    // The node of a refused open, the holder of a Q-PIX in use, or the boot loader's own words.
    QString failureDetail() const { return mFailureDetail; }
    QString bootLoaderPath() const { return mBootLoaderPath; }
    // The repair's record, as written to the history, once it has ended before or in its update.
    const UpdateRecord &lastRecord() const;

    void start();
    // Ends the load between two transfers, the wait at its next poll, or the update between two reports;
    // nothing more is reported but finished(Stopped).
    void stop();
    // The Q-PIX is gone, or another one joined it, while the update runs.
    void deviceLost(UpdateFailure cause);

signals:
    void stepChanged(RepairSession::Step step);
    // The one boot loader, chosen; the load into it starts.
    void bootLoaderFound(QString path);
    void loadProgress(int percent);
    // The Q-PIX the firmware brought up, as a scan reports one; its update starts next.
    void connected(uint32_t moduleType, uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor,
        uint32_t fpgaMinor, QString serial);
    void finished(RepairSession::Result result);

private:
    void onBootLoaderFound(const QString &path);
    void onFirmwareStarted();
    void onQpixReady(const UnitReport &report);
    void onFailed(int cause, const QString &detail);
    void onUpdateFinished(UpdateSession::Result result);
    void onThreadFinished();
    void setStep(Step step);
    // Ends a repair that never reached its update.
    void end(Result result, RepairFailure cause, const QString &detail = QString());
    void writeRecord(Result result, bool refused);

    UpdateSession &mUpdate;
    UpdateFPGAThread &mUpdateThread;
    RepairThread mThread;
    UpdateRecord::FrontEnd mFrontEnd = UpdateRecord::FrontEnd::Window;
    QString mProgramVersion;
    QString mRecordPath;
    Step mStep = Step::Idle;
    // A start asked for while a stopped pass was still returning.
    bool mStartPending = false;
    RepairFailure mLastFailure = RepairFailure::None;
    QString mFailureDetail;
    QString mBootLoaderPath;
    UpdateRecord mLastRecord;
    // The update ran, so its session holds the repair's record.
    bool mRecordedByUpdate = false;
    QElapsedTimer mClock;
};

Q_DECLARE_METATYPE(RepairSession::Step)
Q_DECLARE_METATYPE(RepairSession::Result)
