#pragma once

#include "bootload.h"
#include "unitsession.h"
#include "unitworker.h"
#include "updatefailure.h"
#include "updaterecord.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class SerialSupply;
class SharedImages;

// What every unit of a production line gets.
struct LinePlan
{
    UpdateImages images;
    UpdateFlags flags;
    bool reserial = false; // a new number also for a unit that has a valid one
    QString recordPath; // empty: the user's data folder
    // From the boot loader's start until the Q-PIX it brings up must be listed.
    int appearTimeoutMs = 10000;
};

// One slot of a production line: the unit on one USB port, from the moment it is plugged in until it has
// ended. A Q-PIX is probed, updated by the unit session's rules and given a serial number when it needs
// one; a boot loader is loaded with the CPU firmware first and the Q-PIX that comes up on the same port
// gets the full update. Speaks through changed() and ended() on the thread that owns it.
class LineUnit : public QObject
{
    Q_OBJECT

public:
    enum class State { Loading, Waiting, Probing, Updating, Serial, Done, UpToDate, Failed, Stopped };

    LineUnit(const QString &port, const LinePlan &plan, std::shared_ptr<SharedImages> images,
        SerialSupply &serials, QObject *parent = nullptr);
    ~LineUnit() override;

    // A boot loader at the port is loaded; a Q-PIX at path is probed.
    void takeBootLoader();
    void takeQpix(const QString &path, quint16 productId);
    // The line's look at the unit's port: what is there now, or nothing (productId 0).
    void portSeen(const QString &path, quint16 productId, bool bootLoader);
    // Ends whatever runs between two reports or transfers; the unit ends as Stopped.
    void stop();

    const QString &port() const { return mPort; }
    State state() const { return mState; }
    bool hasEnded() const { return mState >= State::Done; }
    bool succeeded() const { return mState == State::Done || mState == State::UpToDate; }
    bool arrivedAsBootLoader() const { return mBootLoader; }
    // The Q-PIX's node, once one is known.
    const QString &path() const { return mPath; }
    // The phase's percentage while Loading or Updating.
    int percent() const { return mPercent; }
    // "CPU" or "FPGA" while Updating.
    QString phaseName() const;
    const QString &serialBefore() const { return mSerialBefore; }
    const QString &serialAfter() const { return mSerialAfter; }
    // The number this unit was given from the ledger, and its state there ("given", "failed"); empty when
    // none was.
    const QString &ledgerSerial() const { return mLedgerSerial; }
    const QString &ledgerState() const { return mLedgerState; }
    // After a failure: what happened, in words, and what to do next.
    const QString &cause() const { return mCause; }
    const NextStep &nextStep() const { return mNextStep; }
    const UpdateRecord &record() const { return mRecord; }
    qint64 elapsedMs() const { return mEndedMs >= 0 ? mEndedMs : mClock.elapsed(); }

signals:
    void changed();
    void ended();

private:
    void onLoaded();
    void onLoadFailed(int cause, const QString &detail);
    void onAppearTimeout();
    void onProbed(int failure);
    void judge();
    void startUpdate();
    void onUpdateFinished(UpdateSession::Result result);
    void startSerial();
    void onSerialDone(int result, const UnitReport &readBack);
    void setState(State state);
    // Ends the unit and writes its record to the history.
    void end(State state, const QString &cause = QString(), const NextStep &step = {});
    void failBootLoad(RepairFailure cause, const QString &detail, State state = State::Failed);

    QString mPort;
    const LinePlan &mPlan;
    std::shared_ptr<SharedImages> mImages;
    SerialSupply &mSerials;
    State mState = State::Probing;
    bool mBootLoader = false;
    QString mPath;
    std::unique_ptr<UnitSession> mSession;
    BootLoadThread mLoad;
    UnitWorker mWorker;
    // What follows the worker's job.
    std::function<void(int)> mAfterWork;
    QTimer mAppearTimer;
    int mPercent = 0;
    bool mFpgaPhase = false; // the CPU phase succeeded and the FPGA phase runs
    bool mNeedsSerial = false;
    bool mPromised = false; // a number of the range is set aside for this unit
    QString mSerialBefore;
    QString mSerialAfter;
    QString mLedgerSerial;
    QString mLedgerState;
    QString mCause;
    NextStep mNextStep;
    UpdateRecord mRecord;
    QElapsedTimer mClock;
    qint64 mEndedMs = -1;
    bool mStopping = false;
};
