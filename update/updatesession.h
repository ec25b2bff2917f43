#pragma once

#include "errorcodes.h"
#include "updatefailure.h"
#include "updaterecord.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>
#include <optional>

class SleepInhibitor;
class UpdateFPGAThread;

// One firmware update as both front ends run it: the CPU phase, then the FPGA phase on the same thread
// object, judged against the device as it is when each phase reports. Widget-free; it speaks only through
// its signals, on the thread that owns it, and never blocks that thread on the device.
class UpdateSession : public QObject
{
    Q_OBJECT

public:
    enum Phase { NoPhase = -1, CpuPhase = 0, FpgaPhase = 1 };
    enum class Result { Succeeded, Failed, Stopped };

    // What the record says of the device and of who ran the update.
    struct Context
    {
        UpdateRecord::FrontEnd frontEnd = UpdateRecord::FrontEnd::Window;
        QString programVersion;
        QString model;
        QString serial;
        QString cpuVersion; // installed before the update
        QString fpgaVersion;
        QString path; // the unit's device node, when it is one of several
    };

    explicit UpdateSession(UpdateFPGAThread &thread, QObject *parent = nullptr);
    ~UpdateSession() override;

    // Each update's context; it is recorded as an update unless markAsRepair() follows.
    void setContext(const Context &context)
    {
        mContext = context;
        mRepair.reset();
    }
    // The update that ends a repair is recorded as the repair, with how its load into the boot loader went.
    void markAsRepair(const UpdateRecord::BootLoad &bootLoad) { mRepair = bootLoad; }
    // Where the record of each attempt is appended; empty (the default) means the user's data folder.
    void setRecordPath(const QString &path) { mRecordPath = path; }
    // The record is kept as lastRecord() only: the caller appends it once it knows the rest of the unit's
    // story.
    void setRecordDeferred(bool deferred) { mRecordDeferred = deferred; }
    // progress() then comes in bursts, a few times a second, with every page's value in order: for front ends
    // that show only the percentage and the time left, which need not be woken for every page. Set while no
    // update runs.
    void setProgressInBatches(bool batches);

    // From start() until the update's last report has gone out.
    bool isRunning() const { return mPhase != NoPhase; }
    // Why the last update failed or stopped; None after a success.
    UpdateFailure lastFailure() const { return mLastFailure; }
    Phase phase() const { return mPhase; }
    // Why the image of the phase that failed could not be staged, after its path; empty unless the last
    // update failed so. Nothing of that phase reached the flash.
    QString stagingRefusal() const { return mStagingRefusal; }
    // What the last update that failed or stopped left the Q-PIX as, and what to do next; empty after a
    // success.
    NextStep nextStep(bool onStation = false) const;
    // The record of the last update that ended, as written to the history.
    const UpdateRecord &lastRecord() const { return mLastRecord; }

    // Stages the CPU image and starts the CPU phase; a stopped run still winding down is let finish first.
    void start(const QByteArray &cpuPath, const QByteArray &fpgaPath);
    // Ends the running phase between two reports; nothing more of the run is reported but finished().
    void stop();
    // The device is gone, or another one joined it: the update fails at once in the name of the Q-PIX.
    void deviceLost(UpdateFailure cause);

signals:
    void progress(int value);
    // The judged end of a phase: "CPU" or "FPGA", or "Q-PIX" when the device left. A CPU success means the
    // FPGA phase is on its way.
    void phaseComplete(const QString &message, ErrorCodes success);
    // The update is over; after the last phaseComplete.
    void finished(UpdateSession::Result result);

private:
    void onProgress(int value);
    void onProgressBatch(const QVector<int> &values);
    void onPhaseComplete(const QString &message, ErrorCodes success);
    void onRunFinished();
    // Starts the pending phase once every earlier run has ended; otherwise does nothing yet.
    void onThreadFinished();
    void startPhase(Phase phase);
    void end(Result result, UpdateFailure cause);
    void abandon(Result result, UpdateFailure cause);
    void releaseIfIdle();
    void writeRecord(Result result);

    UpdateFPGAThread &mThread;
    QMetaObject::Connection mProgressConnection;
    std::unique_ptr<SleepInhibitor> mInhibitor;
    Context mContext;
    std::optional<UpdateRecord::BootLoad> mRepair;
    QString mRecordPath;
    bool mRecordDeferred = false;
    UpdateRecord mLastRecord;
    Phase mPhase = NoPhase;
    UpdateFailure mLastFailure = UpdateFailure::None;
    bool mDeviceLeft = false;
    // A phase to start as soon as the thread has wound down: the FPGA phase, or an update asked for while
    // a stopped run was still returning.
    Phase mPending = NoPhase;
    // Reports of a run that was stopped, or that already reported its end, are stale.
    bool mAcceptReports = false;
    // Runs started and runs whose finished() has arrived: a run's reports all come before its finished(),
    // so no new run starts while an older one may still have reports on the way.
    int mRunsStarted = 0;
    int mRunsFinished = 0;
    QByteArray mCpuPath;
    QByteArray mFpgaPath;
    QString mStagingRefusal;
    QElapsedTimer mClock;

    struct PhaseRecord
    {
        QString name;
        qint64 imageSize = -1; // -1: never staged
        quint32 imageCrc = 0;
        bool ran = false;
        bool started = false; // its run was started
        bool erased = false; // its erase was begun
        bool succeeded = false;
        UpdateFailure cause = UpdateFailure::None;
    };
    QVector<PhaseRecord> mPhases;
};

Q_DECLARE_METATYPE(UpdateSession::Result)
