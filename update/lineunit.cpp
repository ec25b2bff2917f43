/*
 * Carries the unit on one port from its arrival to a recorded end, as a state machine moved on by
 * signals and by looks at the bus. A boot loader is loaded by mLoad and then waits until
 * portSeen() reports the Q-PIX, which joins the ordinary path at takeQpix(). There the probe runs
 * on mWorker, judge() chooses between updating, only numbering and ending, and onUpdateFinished()
 * may go on to the serial number exchange. Jobs on the worker return a plain int, which is passed
 * to the function waiting in mAfterWork. The paths meet in end(), which settles the promise and
 * the record before ended() is emitted.
 */
#include "lineunit.h"

#include "firmwarepolicy.h"
#include "identify.h"
#include "serialnumber.h"
#include "serialsupply.h"
#include "sharedimages.h"
#include "updatefpgathread.h"
#include "updatelog.h"

#include <QDateTime>

namespace {

// How the serial number exchange of a station's unit ended.
enum class SerialOutcome { Given, NotStored, Refused, NoReadBack, Differs };

// For units that end before any write has begun: an unknown model, a failed probe without advice
// of its own, or a stop during the probe.
const NextStep Replug {
    QStringLiteral("Nothing was written. Unplug it and plug it in again."), QStringLiteral("retry")};
// Used for each boot loader failure, since the flash of such a unit has not been touched yet:
// loading puts the firmware in RAM only.
const NextStep StillBlank {
    QStringLiteral("It still has no CPU firmware. Unplug it and plug it in again."), QStringLiteral("retry")};

// What to do about a unit that could not be read: nothing was written to it.
NextStep probeStep(ProbeFailure failure)
{
    // Only the two causes the user can remove get their own advice; the rest fall back to Replug.
    switch (failure) {
    case ProbeFailure::InUse:
        return {
            QStringLiteral("Nothing was written. Close the program that holds it, then unplug it and plug it "
                           "in again."),
            QStringLiteral("retry")};
    case ProbeFailure::PermissionDenied:
        return {QStringLiteral("Nothing was written. This account may not open it: install the udev rule "
                               "(qpix-cli info says how), then unplug it and plug it in again."),
            QStringLiteral("retry")};
    default:
        return Replug;
    }
}

// The serial number, written and read back: it counts only as the unit reports it.
int exchangeSerial(DeviceChannel channel, quint16 productId, const QByteArray &stored,
    const std::function<bool()> &stopped, UnitReport *readBack)
{
    // Runs on the worker, so the outcome travels as an int and onSerialDone() casts it back. A
    // refusal is kept apart from a failed transfer because the user is told which of the two it
    // was.
    switch (writeSerialNumber(stored, channel)) {
    case SerialNumberResult::Stored:
        break;
    case SerialNumberResult::Refused:
        return int(SerialOutcome::Refused);
    default:
        return int(SerialOutcome::NotStored);
    }
    // An accepted write proves nothing yet. Without this second read a number the unit did not
    // keep would be booked as given.
    if (readUnitStatus(channel, productId, false, stopped, readBack) != ProbeFailure::None)
        return int(SerialOutcome::NoReadBack);
    // The raw field is compared with the very bytes that were sent, so any deviation counts as
    // Differs, even when the number looks plausible.
    return readBack->serialField == QString::fromLatin1(stored) ? int(SerialOutcome::Given)
                                                                : int(SerialOutcome::Differs);
}

// The words go both into the ledger and into the unit's cause. Only Differs looks at readBack; for
// NoReadBack it may not have been filled. Given has no failure text and yields an empty string.
QString serialFailureText(SerialOutcome outcome, const UnitReport &readBack)
{
    switch (outcome) {
    case SerialOutcome::Refused:
        return QStringLiteral("the Q-PIX refused the serial number");
    case SerialOutcome::NotStored:
        return QStringLiteral("the serial number could not be sent");
    case SerialOutcome::NoReadBack:
        return QStringLiteral("the Q-PIX did not answer after the serial number");
    case SerialOutcome::Differs:
        return QStringLiteral("the Q-PIX reports %1 instead").arg(readBack.serial);
    case SerialOutcome::Given:
        break;
    }
    return QString();
}

} // namespace

// The plan and the serial supply are kept by reference, so both must outlive the unit; the images
// are shared and kept alive by each unit that holds them.
LineUnit::LineUnit(const QString &port, const LinePlan &plan, std::shared_ptr<SharedImages> images,
    SerialSupply &serials, QObject *parent)
    : QObject(parent)
    , mPort(port)
    , mPlan(plan)
    , mImages(std::move(images))
    , mSerials(serials)
{
    mClock.start();
    mAppearTimer.setSingleShot(true);
    connect(&mAppearTimer, &QTimer::timeout, this, &LineUnit::onAppearTimeout);
    connect(&mLoad, &BootLoadThread::loadProgress, this, [this](int percent) {
        mPercent = percent;
        emit changed();
    });
    connect(&mLoad, &BootLoadThread::loaded, this, &LineUnit::onLoaded);
    connect(&mLoad, &BootLoadThread::failed, this, &LineUnit::onLoadFailed);
    connect(&mWorker, &UnitWorker::done, this, [this](int result) {
        // The function is moved out and the member cleared before the call, because the call may
        // set the next one: onProbed() can lead through judge() to startSerial(), which stores its
        // own follow-up. Clearing afterwards would wipe that out and the serial number result
        // would be lost.
        const auto then = std::move(mAfterWork);
        mAfterWork = nullptr;
        if (then)
            then(result);
    });
}

LineUnit::~LineUnit()
{
    // Every thread is asked first, then waited for, before the objects they use go.
    mLoad.stop();
    // The probe job holds a bare pointer to mSession, so the session may not go before the wait on
    // mWorker below has returned.
    mWorker.stop();
    if (mSession)
        mSession->stop();
    mLoad.wait();
    mWorker.wait();
    // A unit destroyed before it ended still has its promise open; giving it back lets another
    // unit use that number.
    if (mPromised)
        mSerials.release();
}

QString LineUnit::phaseName() const
{
    // Only meaningful while Updating: the flag is set once, when the CPU phase succeeds, and is
    // not reset.
    return mFpgaPhase ? QStringLiteral("FPGA") : QStringLiteral("CPU");
}

void LineUnit::setState(State state)
{
    // The percentage belongs to the state being left, so it starts again from 0 with each change.
    mState = state;
    mPercent = 0;
    emit changed();
}

void LineUnit::takeBootLoader()
{
    // Remembered beyond the load: judge() then forces the full update and startUpdate() marks the
    // record as a repair.
    mBootLoader = true;
    setState(State::Loading);
    mLoad.setTarget(mPort, mPlan.images.path(true).toUtf8());
    mLoad.start();
}

void LineUnit::onLoaded()
{
    // Looks at the bus are ignored while Loading, so a Q-PIX that is already listed is picked up
    // by the first look after this point. The time limit runs from here, not from the start of the
    // load.
    setState(State::Waiting);
    mAppearTimer.start(mPlan.appearTimeoutMs);
}

void LineUnit::onLoadFailed(int cause, const QString &detail)
{
    failBootLoad(RepairFailure(cause), detail);
}

void LineUnit::onAppearTimeout()
{
    // A timeout that arrives after the unit has moved on must not end it.
    if (mState == State::Waiting)
        failBootLoad(RepairFailure::NothingAppeared, QString());
}

void LineUnit::failBootLoad(RepairFailure cause, const QString &detail, State state)
{
    // No Q-PIX was read on this path, so the record starts from an empty report and is then turned
    // into a repair with the failed boot load as its phase.
    mRecord = plannedRecord(UnitReport(), false, QString(), UpdateRecord::FrontEnd::Cli, {});
    mRecord.kind = UpdateRecord::Kind::Repair;
    mRecord.bootLoad = {mPort, UpdateRecord::PhaseResult::Failed, cause};
    mRecord.result = UpdateRecord::Result::Failed;
    const QString text = repairFailureText(cause);
    mRecord.result = state == State::Stopped ? UpdateRecord::Result::Stopped : UpdateRecord::Result::Failed;
    // The detail, when there is one, follows in brackets, as in "text (product id 0x00a1)".
    end(state, detail.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, detail), StillBlank);
}

void LineUnit::portSeen(const QString &path, quint16 productId, bool bootLoader)
{
    switch (mState) {
    case State::Waiting:
        // An empty port is normal while the unit restarts, and the boot loader may still be
        // listed; neither is an answer, so the timer keeps running.
        if (productId == 0 || bootLoader)
            return;
        mAppearTimer.stop();
        // Checked here as well as in takeQpix(), so that a foreign device after a boot load is
        // recorded as a failed repair. The id is padded to four hex digits: 161 gives 0x00a1.
        if (productId != ModuleTypeHdmi && productId != ModuleTypeSdi) {
            failBootLoad(RepairFailure::ForeignDevice,
                QStringLiteral("product id 0x%1").arg(productId, 4, 16, QLatin1Char('0')));
            return;
        }
        takeQpix(path, productId);
        return;
    // An empty port is seen with an empty path, so a unit that was unplugged and one that came
    // back under another node both differ from mPath.
    case State::Updating:
        // Gone from the bus: the update fails now, in the name of the Q-PIX, not at its next report.
        if (path != mPath)
            mSession->session().deviceLost(UpdateFailure::DeviceLost);
        return;
    // In the other running states the job or the load reports its own outcome, and an ended unit
    // stays as it is until the line frees it.
    default:
        return;
    }
}

void LineUnit::takeQpix(const QString &path, quint16 productId)
{
    mPath = path;
    // A Q-PIX plugged in directly comes here without passing the check in portSeen(). No session
    // exists yet, and end() allows for that.
    if (productId != ModuleTypeHdmi && productId != ModuleTypeSdi) {
        mRecord = plannedRecord(UnitReport(), false, path, UpdateRecord::FrontEnd::Cli, {});
        end(State::Failed,
            QStringLiteral("a model this program does not know (product id 0x%1)")
                .arg(productId, 4, 16, QLatin1Char('0')),
            Replug);
        return;
    }
    mSession = std::make_unique<UnitSession>(path, productId);
    mSession->session().setProgressInBatches(true);
    if (!mPlan.recordPath.isEmpty())
        mSession->session().setRecordPath(mPlan.recordPath);
    mSession->shareImages(mImages);
    connect(&mSession->session(), &UpdateSession::progress, this, [this](int percent) {
        // A batch brings every page's value: the unit's row changes only with its percentage.
        if (percent == mPercent)
            return;
        mPercent = percent;
        emit changed();
    });
    connect(&mSession->session(), &UpdateSession::phaseComplete, this,
        [this](const QString &phase, ErrorCodes success) {
            // Only a CPU phase that succeeded leads on to the FPGA phase, whose percentage counts
            // from 0 again; a failed one is left to finished().
            if (success != UpdateSucceeded || phase != QLatin1String("CPU"))
                return;
            mFpgaPhase = true;
            mPercent = 0;
            emit changed();
        });
    connect(&mSession->session(), &UpdateSession::finished, this, &LineUnit::onUpdateFinished);
    setState(State::Probing);
    // Set before the job is handed over, so the result cannot arrive without a function to take
    // it.
    mAfterWork = [this](int failure) { onProbed(failure); };
    UnitSession *session = mSession.get();
    mWorker.perform(
        [session](const std::function<bool()> &stopped) { return int(session->probe(true, stopped)); });
}

void LineUnit::onProbed(int failure)
{
    // stop() lets a probe finish and only sets the flag, so the stop takes effect here, whatever
    // the probe found.
    if (mStopping) {
        end(State::Stopped, QStringLiteral("stopped before anything was written"), Replug);
        return;
    }
    const ProbeFailure cause = ProbeFailure(failure);
    if (cause != ProbeFailure::None) {
        const QString detail = mSession->failureDetail();
        mRecord = mSession->plannedRecord(UpdateRecord::FrontEnd::Cli, {});
        // A unit held by another program is recorded as a refusal with that cause instead of as a
        // planned update.
        if (cause == ProbeFailure::InUse)
            mRecord = mSession->refusal(UpdateFailure::InUse, UpdateRecord::FrontEnd::Cli, {});
        const QString word = probeFailureWord(cause);
        end(State::Failed, detail.isEmpty() ? word : QStringLiteral("%1 (%2)").arg(word, detail),
            probeStep(cause));
        return;
    }
    mSerialBefore = mSession->report().serial;
    judge();
}

void LineUnit::judge()
{
    const UnitReport &report = mSession->report();
    // A unit with a valid number keeps it unless the plan asks for reserial; then, or with an
    // invalid field, it needs a new one, provided the line gives numbers at all.
    mNeedsSerial = mSerials.wanted() && (mPlan.reserial || !serialNumberValid(report.serialField));
    mRecord = mSession->plannedRecord(UpdateRecord::FrontEnd::Cli, {});
    if (mNeedsSerial) {
        // The number is set aside before anything is written, so a range that has run out stops
        // the unit here and not after its update. Which number it gets is decided only in
        // startSerial().
        if (!mSerials.promise()) {
            end(State::Failed, mSerials.exhaustedText(),
                {QStringLiteral("Nothing was written. Start the station with a new range (--serials)."),
                    QStringLiteral("serials")});
            return;
        }
        mPromised = true;
    }
    // What came up from a boot loader runs from RAM: its flash holds nothing, whatever it reports.
    const UpdateFlags flags = mBootLoader ? UpdateFlags {true, true} : mPlan.flags;
    const UpdateVerdict verdict = mSession->verdict(mPlan.images, flags);
    switch (verdict.kind) {
    case UpdateVerdict::Kind::Proceed:
        startUpdate();
        return;
    case UpdateVerdict::Kind::SameVersions:
        // Firmware that is already right does not end the matter: the unit may still lack a
        // number.
        if (mNeedsSerial)
            startSerial();
        else
            end(State::UpToDate);
        return;
    case UpdateVerdict::Kind::InstalledNewer:
        end(State::Failed,
            QStringLiteral("it runs newer firmware (%1)").arg(verdict.reasons.join(QStringLiteral("; "))),
            {QStringLiteral("Nothing was written. --allow-older installs the older firmware."),
                QStringLiteral("update")});
        return;
    case UpdateVerdict::Kind::ImageRefused:
        end(State::Failed, verdict.reasons.join(QStringLiteral("; ")),
            {QStringLiteral("Nothing was written. Start the station with images that fit it."),
                QStringLiteral("update")});
        return;
    }
}

void LineUnit::startUpdate()
{
    if (mBootLoader)
        mSession->markAsRepair({mPort, UpdateRecord::PhaseResult::Succeeded, RepairFailure::None});
    // The unit's record goes to the history once, when the unit ends, with its serial number.
    mSession->session().setRecordDeferred(true);
    setState(State::Updating);
    mSession->start(mPlan.images, UpdateRecord::FrontEnd::Cli);
}

void LineUnit::onUpdateFinished(UpdateSession::Result result)
{
    const UpdateSession &session = mSession->session();
    // Replaces the planned record from judge() with what the session really did; end() completes
    // it.
    mRecord = session.lastRecord();
    switch (result) {
    case UpdateSession::Result::Succeeded:
        // After a stop no exchange is begun, but the update did succeed, so the unit ends as Done
        // and end() gives the promised number back.
        if (mNeedsSerial && !mStopping)
            startSerial();
        else
            end(State::Done);
        return;
    case UpdateSession::Result::Failed: {
        const QString refusal = session.stagingRefusal();
        end(State::Failed,
            refusal.isEmpty() ? failureText(session.lastFailure())
                              : QStringLiteral("Invalid Firmware Image: ") + refusal,
            session.nextStep(true));
        return;
    }
    case UpdateSession::Result::Stopped:
        end(State::Stopped, failureText(UpdateFailure::Stopped), session.nextStep(true));
        return;
    }
}

void LineUnit::startSerial()
{
    QString why;
    const QString number = mSerials.take(mPort, mPath, mSerialBefore, &why);
    // take() has used up the promise, even when it returns no number; leaving the flag set would
    // make end() release it a second time.
    mPromised = false;
    if (number.isEmpty()) {
        end(State::Failed, QStringLiteral("no serial number: ") + why,
            {QStringLiteral("The firmware is written; the serial number is not. Mend the ledger, then plug "
                            "it in again."),
                QStringLiteral("serials")});
        return;
    }
    // Kept before the exchange starts: from now on end() writes the number into the record,
    // whether or not the unit accepts it.
    mLedgerSerial = number;
    setState(State::Serial);
    const DeviceChannel channel = mSession->channel();
    const quint16 productId = mSession->report().productId;
    const QByteArray stored = serialNumberToStore(number);
    // Shared by the job, which fills it on the worker, and the follow-up, which reads it after the
    // job is done; it lives until both have let go of it.
    auto readBack = std::make_shared<UnitReport>();
    mAfterWork = [this, readBack](int outcome) { onSerialDone(outcome, *readBack); };
    mWorker.perform([=](const std::function<bool()> &stopped) {
        return exchangeSerial(channel, productId, stored, stopped, readBack.get());
    });
}

void LineUnit::onSerialDone(int result, const UnitReport &readBack)
{
    const SerialOutcome outcome = SerialOutcome(result);
    if (outcome == SerialOutcome::Given) {
        // Each number taken is closed in the ledger exactly once, here as given or below as
        // failed.
        mSerials.given(mLedgerSerial);
        mLedgerState = QStringLiteral("given");
        mSerialAfter = readBack.serial;
        end(State::Done);
        return;
    }
    const QString cause = serialFailureText(outcome, readBack);
    // Whatever the unit holds now, the number is never handed out again.
    mSerials.failed(mLedgerSerial, cause);
    mLedgerState = QStringLiteral("failed");
    // Only here did the unit answer with a number other than the one sent; after the other
    // failures what it holds is unknown, so mSerialAfter stays empty.
    if (outcome == SerialOutcome::Differs)
        mSerialAfter = readBack.serial;
    end(State::Failed, QStringLiteral("serial number %1 not taken: %2").arg(mLedgerSerial, cause),
        {QStringLiteral("The firmware is written; the serial number is not. Unplug it and plug it in again "
                        "for a new number."),
            QStringLiteral("retry")});
}

void LineUnit::stop()
{
    // An ended unit has its record written already and must not end twice.
    if (hasEnded())
        return;
    mStopping = true;
    switch (mState) {
    case State::Loading:
        mLoad.stop();
        failBootLoad(RepairFailure::Stopped, QString(), State::Stopped);
        return;
    case State::Waiting:
        mAppearTimer.stop();
        failBootLoad(RepairFailure::Stopped, QString(), State::Stopped);
        return;
    case State::Updating:
        // The session ends by itself and reports through onUpdateFinished(), so the unit is still
        // Updating when this returns.
        mSession->stop();
        return;
    default:
        // A probe and a serial number exchange are a few bounded reports: each is let finish.
        return;
    }
}

void LineUnit::end(State state, const QString &cause, const NextStep &step)
{
    // Still open when the unit ends before startSerial(), for instance after a failed update.
    // Clearing the flag keeps the destructor from releasing it again.
    if (mPromised) {
        mSerials.release();
        mPromised = false;
    }
    // Freezes elapsedMs(), which runs on the clock while this is negative.
    mEndedMs = mClock.elapsed();
    // Without a number of the ledger the unit keeps what it had; after one, only what it read back counts.
    if (mLedgerSerial.isEmpty() && mSession && mSession->answered())
        mSerialAfter = mSerialBefore;
    mCause = cause;
    mNextStep = step;
    if (mSession)
        mSession->close();
    mRecord.time = QDateTime::currentDateTimeUtc();
    mRecord.durationMs = mEndedMs;
    mRecord.port = mPort;
    if (!mLedgerSerial.isEmpty())
        mRecord.serialNumber = {mLedgerSerial, mLedgerState};
    // The update's own result, unless the unit ended otherwise after it (its serial number did not take).
    if (state == State::UpToDate)
        mRecord.result = UpdateRecord::Result::UpToDate;
    else if (state == State::Done)
        mRecord.result = UpdateRecord::Result::Succeeded;
    else if (mRecord.result == UpdateRecord::Result::Succeeded)
        mRecord.result
            = state == State::Stopped ? UpdateRecord::Result::Stopped : UpdateRecord::Result::Failed;
    // A history that cannot be written is only logged; the unit's outcome does not depend on it.
    if (!appendUpdateRecord(
            mRecord, mPlan.recordPath.isEmpty() ? defaultUpdateRecordPath() : mPlan.recordPath))
        qCDebug(lcUpdate, "station: record of %s not written", qUtf8Printable(mPort));
    // Comes last because hasEnded() turns true here: whoever hears changed() or ended() finds the
    // cause, the next step and the record complete.
    setState(state);
    emit ended();
}
