#include "updatesession.h"

#include "displaytext.h"
#include "identify.h"
#include "imageheader.h"
#include "sleepinhibitor.h"
#include "updatefpgathread.h"
#include "updatelog.h"
#include "updaterecord.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace {

// How often a phase waiting for the previous run to return looks again; that run is past its last report.
constexpr int WindDownPollMs = 1;

QString phaseName(UpdateSession::Phase phase)
{
    return phase == UpdateSession::CpuPhase ? QStringLiteral("CPU") : QStringLiteral("FPGA");
}

} // namespace

UpdateSession::UpdateSession(UpdateFPGAThread &thread, QObject *parent)
    : QObject(parent)
    , mThread(thread)
    , mInhibitor(std::make_unique<SleepInhibitor>())
{
    qRegisterMetaType<UpdateSession::Result>("UpdateSession::Result");
    setProgressInBatches(false);
    connect(&mThread, &UpdateFPGAThread::PostFPGAUpdateComplete, this, &UpdateSession::onPhaseComplete);
    connect(&mThread, &QThread::finished, this, &UpdateSession::onRunFinished);
    // Sleep is held off from the first erase on; the hook runs on the update's own thread.
    SleepInhibitor *inhibitor = mInhibitor.get();
    mThread.setBeforeEraseHook([inhibitor] { inhibitor->acquire(); });
}

UpdateSession::~UpdateSession()
{
    // The owner has stopped and waited for the thread, so the hook can go and the lock be let go here.
    mThread.setBeforeEraseHook({});
    mInhibitor->release();
}

void UpdateSession::start(const QByteArray &cpuPath, const QByteArray &fpgaPath)
{
    mCpuPath = cpuPath;
    mFpgaPath = fpgaPath;
    mStagingRefusal.clear();
    mDeviceLeft = false;
    mPhases = QVector<PhaseRecord>(2);
    mPhases[CpuPhase].name = phaseName(CpuPhase);
    mPhases[FpgaPhase].name = phaseName(FpgaPhase);
    mClock.start();
    mThread.setCpuImagePath(cpuPath);
    mThread.setFpgaImagePath(fpgaPath);
    mPhase = CpuPhase;
    mPending = CpuPhase;
    // A stopped run may still be returning, or have reports queued: this one starts once it has ended.
    if (mRunsFinished == mRunsStarted)
        onThreadFinished();
}

void UpdateSession::startPhase(Phase phase)
{
    mPhase = phase;
    const bool cpu = phase == CpuPhase;
    // A failed staging needs no path of its own: the run then reports its phase as failed.
    const bool staged = mThread.prepareImage(cpu);
    if (!staged) {
        qCDebug(lcUpdate, "%s image not staged", qUtf8Printable(phaseName(phase)));
        const QString problem = mThread.stagingProblem();
        mStagingRefusal
            = QStringLiteral("%1: %2").arg(displayText(QString::fromUtf8(cpu ? mCpuPath : mFpgaPath)),
                problem.isEmpty() ? failureText(UpdateFailure::InvalidImage) : problem);
    }
    PhaseRecord &record = mPhases[phase];
    if (staged) {
        const ImageHeaderRecord header = mThread.stagedHeader();
        record.imageSize = header.length;
        record.imageCrc = header.crc;
    }
    record.started = true;
    mAcceptReports = true;
    ++mRunsStarted;
    mThread.start();
}

void UpdateSession::setProgressInBatches(bool batches)
{
    disconnect(mProgressConnection);
    mProgressConnection = batches
        ? connect(&mThread, &UpdateFPGAThread::PostUpdateProgressBatch, this, &UpdateSession::onProgressBatch)
        : connect(&mThread, &UpdateFPGAThread::PostUpdateProgressAmount, this, &UpdateSession::onProgress);
}

void UpdateSession::onProgress(int value)
{
    if (mAcceptReports)
        emit progress(value);
}

void UpdateSession::onProgressBatch(const QVector<int> &values)
{
    // A receiver may stop the update on any of them; the rest are then stale.
    for (int value : values)
        onProgress(value);
}

void UpdateSession::onPhaseComplete(const QString &message, ErrorCodes success)
{
    if (!mAcceptReports || mPhase == NoPhase)
        return;
    // One report per run; anything after it belongs to nobody.
    mAcceptReports = false;
    PhaseRecord &record = mPhases[mPhase];
    record.ran = true;
    record.erased = mThread.eraseStarted();
    const int identity = mThread.identityAtReport();
    const bool present = identity < 0;
    mDeviceLeft = !present && identity != IdentifyTooMany;

    if (success == UpdateSucceeded && mPhase == CpuPhase) {
        record.succeeded = true;
        // The FPGA phase starts when the CPU run has returned, not by waiting for it here.
        mPhase = FpgaPhase;
        mPending = FpgaPhase;
        emit phaseComplete(message, success);
        return;
    }
    if (success == UpdateSucceeded && present) {
        record.succeeded = true;
        end(Result::Succeeded, UpdateFailure::None);
        emit phaseComplete(message, success);
        emit finished(Result::Succeeded);
        return;
    }
    // A phase that failed, or seemed to succeed, while the Q-PIX left or another one joined is the device's
    // failure: the run's own write usually fails before the presence monitor's next look.
    UpdateFailure cause = mThread.lastFailure();
    if (!present)
        cause = identity == IdentifyTooMany ? UpdateFailure::SecondDevice : UpdateFailure::DeviceLost;
    if (cause == UpdateFailure::None)
        cause = UpdateFailure::PageRefused;
    record.cause = cause;
    end(Result::Failed, cause);
    emit phaseComplete(present ? message : QStringLiteral("Q-PIX"), UpdateFailed);
    emit finished(Result::Failed);
}

void UpdateSession::onRunFinished()
{
    // A run started by someone else (tests do) is none of ours to count.
    mRunsFinished = std::min(mRunsFinished + 1, mRunsStarted);
    onThreadFinished();
}

void UpdateSession::onThreadFinished()
{
    if (mRunsFinished < mRunsStarted)
        return;
    if (mPending == NoPhase) {
        if (mPhase == NoPhase)
            mInhibitor->release();
        return;
    }
    // finished() is sent just before the thread is done; a start in that moment would be lost.
    if (mThread.isRunning()) {
        QTimer::singleShot(WindDownPollMs, this, &UpdateSession::onThreadFinished);
        return;
    }
    const Phase next = mPending;
    mPending = NoPhase;
    startPhase(next);
}

void UpdateSession::stop()
{
    if (!isRunning())
        return;
    abandon(Result::Stopped, UpdateFailure::Stopped);
    emit finished(Result::Stopped);
    releaseIfIdle();
}

void UpdateSession::deviceLost(UpdateFailure cause)
{
    if (!isRunning())
        return;
    abandon(Result::Failed, cause);
    emit phaseComplete(QStringLiteral("Q-PIX"), UpdateFailed);
    emit finished(Result::Failed);
    releaseIfIdle();
}

void UpdateSession::abandon(Result result, UpdateFailure cause)
{
    // Between two reports; whatever the run still sends is stale from here on.
    mThread.stop();
    mAcceptReports = false;
    mPending = NoPhase;
    mDeviceLeft = cause == UpdateFailure::DeviceLost;
    mPhases[mPhase].ran = true;
    // The thread's word is of its last run, which may be the CPU phase's while the FPGA phase waits.
    if (mPhases[mPhase].started)
        mPhases[mPhase].erased = mPhases[mPhase].erased || mThread.eraseStarted();
    mPhases[mPhase].cause = cause;
    end(result, cause);
}

NextStep UpdateSession::nextStep(bool onStation) const
{
    if (mLastFailure == UpdateFailure::None || mPhases.size() != 2)
        return {};
    const PhaseRecord &cpu = mPhases.at(CpuPhase);
    const PhaseRecord &fpga = mPhases.at(FpgaPhase);
    const UnitState state = !cpu.succeeded ? (cpu.erased ? UnitState::CpuIncomplete : UnitState::Unchanged)
        : fpga.erased                      ? UnitState::FpgaIncomplete
                                           : UnitState::FpgaUntouched;
    return ::nextStep(state, mDeviceLeft, onStation);
}

void UpdateSession::releaseIfIdle()
{
    // A run still going may be inside acquire(): the lock is let go when it has returned.
    if (!mThread.isRunning())
        mInhibitor->release();
}

void UpdateSession::end(Result result, UpdateFailure cause)
{
    mLastFailure = cause;
    mPhase = NoPhase;
    writeRecord(result);
}

void UpdateSession::writeRecord(Result result)
{
    UpdateRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.version = mContext.programVersion;
    record.frontEnd = mContext.frontEnd;
    record.model = mContext.model;
    record.serial = mContext.serial;
    record.path = mContext.path;
    if (mRepair) {
        record.kind = UpdateRecord::Kind::Repair;
        record.bootLoad = *mRepair;
    }
    record.before = {mContext.cpuVersion, mContext.fpgaVersion};
    for (int i = 0; i < mPhases.size(); ++i) {
        const PhaseRecord &phase = mPhases.at(i);
        const auto firmware = i == CpuPhase ? UpdateRecord::Firmware::Cpu : UpdateRecord::Firmware::Fpga;
        UpdateRecord::Image image;
        image.phase = firmware;
        image.name = QFileInfo(QString::fromUtf8(i == CpuPhase ? mCpuPath : mFpgaPath)).fileName();
        image.size = phase.imageSize;
        image.crc32 = phase.imageCrc;
        record.images.append(image);
        UpdateRecord::Phase outcome;
        outcome.phase = firmware;
        outcome.result = !phase.ran ? UpdateRecord::PhaseResult::NotRun
            : phase.succeeded       ? UpdateRecord::PhaseResult::Succeeded
                                    : UpdateRecord::PhaseResult::Failed;
        outcome.cause = phase.cause;
        record.phases.append(outcome);
    }
    record.result = result == Result::Succeeded ? UpdateRecord::Result::Succeeded
        : result == Result::Stopped             ? UpdateRecord::Result::Stopped
                                                : UpdateRecord::Result::Failed;
    record.durationMs = mClock.isValid() ? mClock.elapsed() : 0;
    mLastRecord = record;
    if (mRecordDeferred)
        return;
    // A record that cannot be written never changes how the update ended.
    if (!appendUpdateRecord(record, mRecordPath.isEmpty() ? defaultUpdateRecordPath() : mRecordPath))
        qCDebug(lcUpdate, "update record not written");
}
