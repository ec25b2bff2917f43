#include "repairsession.h"

#include "firmwarepolicy.h"
#include "identify.h"
#include "unitsession.h"
#include "updatefpgathread.h"
#include "updatelog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

namespace {

// How often a start waiting for a stopped pass to return looks again; that pass is past its last report.
constexpr int WindDownPollMs = 1;

} // namespace

RepairSession::RepairSession(UpdateSession &update, UpdateFPGAThread &updateThread, QObject *parent)
    : QObject(parent)
    , mUpdate(update)
    , mUpdateThread(updateThread)
{
    qRegisterMetaType<RepairSession::Step>("RepairSession::Step");
    qRegisterMetaType<RepairSession::Result>("RepairSession::Result");
    connect(&mThread, &RepairThread::bootLoaderFound, this, &RepairSession::onBootLoaderFound);
    connect(&mThread, &RepairThread::loadProgress, this, [this](int percent) {
        if (mStep == Step::Loading)
            emit loadProgress(percent);
    });
    connect(&mThread, &RepairThread::firmwareStarted, this, &RepairSession::onFirmwareStarted);
    connect(&mThread, &RepairThread::qpixReady, this, &RepairSession::onQpixReady);
    connect(&mThread, &RepairThread::failed, this, &RepairSession::onFailed);
    connect(&mThread, &QThread::finished, this, &RepairSession::onThreadFinished);
    connect(&mUpdate, &UpdateSession::finished, this, &RepairSession::onUpdateFinished);
}

RepairSession::~RepairSession()
{
    mThread.stop();
    mThread.wait();
}

void RepairSession::setContext(UpdateRecord::FrontEnd frontEnd, const QString &programVersion)
{
    mFrontEnd = frontEnd;
    mProgramVersion = programVersion;
}

void RepairSession::setRecordPath(const QString &path)
{
    mRecordPath = path;
    mUpdate.setRecordPath(path);
}

const UpdateRecord &RepairSession::lastRecord() const
{
    return mRecordedByUpdate ? mUpdate.lastRecord() : mLastRecord;
}

void RepairSession::start()
{
    if (isRunning())
        return;
    mLastFailure = RepairFailure::None;
    mFailureDetail.clear();
    mBootLoaderPath.clear();
    mRecordedByUpdate = false;
    mClock.start();
    setStep(Step::Loading);
    // A stopped pass may still be returning: this one starts once it has.
    mStartPending = true;
    onThreadFinished();
}

void RepairSession::onThreadFinished()
{
    if (!mStartPending || mStep != Step::Loading)
        return;
    // finished() is sent just before the thread is done; a start in that moment would be lost.
    if (mThread.isRunning()) {
        QTimer::singleShot(WindDownPollMs, this, &RepairSession::onThreadFinished);
        return;
    }
    mStartPending = false;
    mThread.start();
}

void RepairSession::setStep(Step step)
{
    if (mStep == step)
        return;
    mStep = step;
    emit stepChanged(step);
}

void RepairSession::onBootLoaderFound(const QString &path)
{
    if (mStep != Step::Loading)
        return;
    mBootLoaderPath = path;
    emit bootLoaderFound(path);
}

void RepairSession::onFirmwareStarted()
{
    if (mStep == Step::Loading)
        setStep(Step::Waiting);
}

void RepairSession::onQpixReady(const UnitReport &report)
{
    if (mStep != Step::Waiting)
        return;
    setStep(Step::Updating);
    emit connected(report.productId, report.cpuMajor, report.cpuMinor, report.fpgaMajor, report.fpgaMinor,
        report.serial);
    // The front end may have been told to stop while it looked at the news.
    if (mStep != Step::Updating)
        return;
    // Judged as any update: the erase plan by the CPU firmware that runs now, whatever versions it reports.
    mUpdateThread.setLegacyErase(isLegacyCpuFirmware(report.cpuMajor, report.cpuMinor));
    mUpdate.setContext(updateContext(report, mFrontEnd, mProgramVersion));
    mUpdate.markAsRepair({mBootLoaderPath, UpdateRecord::PhaseResult::Succeeded, RepairFailure::None});
    mRecordedByUpdate = true;
    mUpdate.start(builtInImagePath(true), builtInImagePath(false));
}

void RepairSession::onFailed(int cause, const QString &detail)
{
    if (mStep != Step::Loading && mStep != Step::Waiting)
        return;
    end(Result::Failed, RepairFailure(cause), detail);
}

void RepairSession::onUpdateFinished(UpdateSession::Result result)
{
    if (mStep != Step::Updating)
        return;
    setStep(Step::Idle);
    switch (result) {
    case UpdateSession::Result::Succeeded:
        emit finished(Result::Succeeded);
        return;
    case UpdateSession::Result::Stopped:
        emit finished(Result::Stopped);
        return;
    case UpdateSession::Result::Failed:
        break;
    }
    emit finished(Result::Failed);
}

void RepairSession::stop()
{
    switch (mStep) {
    case Step::Idle:
        return;
    case Step::Updating:
        // Ends through onUpdateFinished, before the next report.
        if (mUpdate.isRunning()) {
            mUpdate.stop();
            return;
        }
        break;
    case Step::Loading:
    case Step::Waiting:
        break;
    }
    mThread.stop();
    end(Result::Stopped, RepairFailure::Stopped);
}

void RepairSession::deviceLost(UpdateFailure cause)
{
    if (mStep == Step::Updating)
        mUpdate.deviceLost(cause);
}

void RepairSession::end(Result result, RepairFailure cause, const QString &detail)
{
    const bool refusedAtBootLoader = cause == RepairFailure::PermissionDenied && mStep == Step::Loading;
    mLastFailure = cause;
    mFailureDetail = detail;
    mStartPending = false;
    setStep(Step::Idle);
    // Refusals before a boot loader was chosen are no attempt, as a scan that finds no Q-PIX is none.
    if (!mBootLoaderPath.isEmpty())
        writeRecord(result, refusedAtBootLoader);
    emit finished(result);
}

void RepairSession::writeRecord(Result result, bool refused)
{
    UpdateRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.version = mProgramVersion;
    record.frontEnd = mFrontEnd;
    record.kind = UpdateRecord::Kind::Repair;
    record.bootLoad = {mBootLoaderPath, UpdateRecord::PhaseResult::Failed, mLastFailure};
    record.before = {QString(), QString()};
    // Neither image was staged: names only, as the update's record has them for an image never staged.
    for (const bool cpu : {true, false}) {
        UpdateRecord::Image image;
        image.phase = cpu ? UpdateRecord::Firmware::Cpu : UpdateRecord::Firmware::Fpga;
        image.name = QFileInfo(QString::fromUtf8(builtInImagePath(cpu))).fileName();
        record.images.append(image);
        UpdateRecord::Phase phase;
        phase.phase = image.phase;
        record.phases.append(phase);
    }
    record.result = result == Result::Stopped ? UpdateRecord::Result::Stopped
        : refused                             ? UpdateRecord::Result::Refused
                                              : UpdateRecord::Result::Failed;
    record.durationMs = mClock.isValid() ? mClock.elapsed() : 0;
    mLastRecord = record;
    // As for an update, a record that cannot be written never changes how the repair ended.
    if (!appendUpdateRecord(record, mRecordPath.isEmpty() ? defaultUpdateRecordPath() : mRecordPath))
        qCDebug(lcUpdate, "repair record not written");
}
