/*
 * Carries one command on one Q-PIX from its arguments to its exit status, driven by signals.
 * start() checks the arguments and images, then a scan or the probe of a chosen path fills mUnit
 * and ends in onConnectionStatus(), which leads to onConnected() and the command itself. An update
 * then reports through onPhaseComplete() and onUpdateFinished(), while a repair takes its own way
 * through mRepair. mUnit must be complete before the connected status arrives, because the model
 * check and the update verdict read it. Once mFinished is set, later connection statuses no longer
 * change the outcome.
 */
#include "clisession.h"

#include "carriedfirmware.h"
#include "clioutcome.h"
#include "clioutput.h"
#include "connectionstatus.h"
#include "displaytext.h"
#include "firmwarepolicy.h"
#include "identificationfailure.h"
#include "identify.h"
#include "imagecheck.h"
#include "inuseadvice.h"
#include "permissionadvice.h"
#include "repairfailure.h"
#include "serialnumber.h"
#include "winhid.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>

// mUpdateThread and mSession are taken from mUnitSession, so the class must declare mUnitSession
// before them: members are initialized in the order of their declaration. An empty device path
// leaves the unit to be found by the scan.
CliSession::CliSession(const Options &options, QTextStream &out, QTextStream &err, QObject *parent)
    : QObject(parent)
    , mOptions(options)
    , mOut(out)
    , mErr(err)
    , mUnitSession(options.devicePath.isEmpty()
              ? std::make_unique<UnitSession>()
              : std::make_unique<UnitSession>(options.devicePath, options.deviceProductId))
    , mUpdateThread(mUnitSession->thread())
    , mSession(mUnitSession->session())
    , mProgress(err, options.terminal)
{
    // The scan and the watcher get their settings here, before either is started.
    mDiscoverThread.setPauseMs(options.scanPauseMs);
    mDiscoverThread.setScanAttempts(options.scanAttempts);
    mDiscoverThread.setReportRefusalAtOnce(true);
    mMonitorThread.setPauseMs(options.monitorPauseMs);
    // Presence of a chosen unit is its own path's, whatever else is plugged in.
    mMonitorThread.setDevicePath(options.devicePath);
    // Progress and errors go to err throughout, which leaves out to the command's result.
    connect(&mDiscoverThread, &DiscoverThread::PostAppStatusMessage, this,
        [this](const QString &message) { mErr << message << Qt::endl; });
    // With this as context, a signal sent from the scan's thread is queued to the thread of this
    // object, so mUnit is changed there alone. Queued signals from one thread arrive in the order
    // they were sent, so the type, versions and serial number are in place when a connected status
    // sent after them is handled.
    connect(&mDiscoverThread, &DiscoverThread::PostModuleType, this,
        [this](uint32_t type) { mUnit.productId = quint16(type); });
    connect(&mDiscoverThread, &DiscoverThread::PostModuleVersion, this,
        [this](uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor) {
            noteVersions(cpuMajor, cpuMinor, fpgaMajor, fpgaMinor);
        });
    // The field is kept as the device sent it beside its cleaned form; people are shown the
    // cleaned one.
    connect(&mDiscoverThread, &DiscoverThread::PostModuleSerial, this, [this](const QString &sn) {
        mHaveSerial = true;
        mUnit.serialField = sn;
        mUnit.serial = UnitReport::cleanSerial(sn);
    });
    // Scan and watcher share this slot, which tells a failed search from a device lost during an
    // update by whether the session is running.
    connect(&mDiscoverThread, &DiscoverThread::PostConnectionStatus, this, &CliSession::onConnectionStatus);
    connect(&mMonitorThread, &DisconnectDetectThread::PostConnectionStatus, this,
        &CliSession::onConnectionStatus);
    // The progress line shows percent, bytes and time left: a few wake-ups a second serve it.
    mSession.setProgressInBatches(true);
    connect(&mSession, &UpdateSession::progress, this, &CliSession::onProgress);
    connect(&mSession, &UpdateSession::phaseComplete, this, &CliSession::onPhaseComplete);
    connect(&mSession, &UpdateSession::finished, this, &CliSession::onUpdateFinished);
    connect(&mRepair, &RepairSession::bootLoaderFound, this, [this](const QString &path) {
        mErr << "Loading the CPU firmware into the device waiting for it at " << displayText(path) << "..."
             << Qt::endl;
    });
    connect(&mRepair, &RepairSession::stepChanged, this, [this](RepairSession::Step step) {
        if (step == RepairSession::Step::Waiting)
            mErr << "CPU firmware started; waiting for the Q-PIX..." << Qt::endl;
    });
    connect(&mRepair, &RepairSession::connected, this, &CliSession::onRepairConnected);
    connect(&mRepair, &RepairSession::finished, this, &CliSession::onRepairFinished);

    // Both phases start as not run, in the order CPU, FPGA, because the entries are reached by
    // phase number, as in recordRefusal().
    mPhases = {{UpdateRecord::Firmware::Cpu, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None},
        {UpdateRecord::Firmware::Fpga, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None}};
}

CliSession::~CliSession()
{
    mUpdateThread.stop();
    mRepair.thread().stop();
    mDiscoverThread.stop();
    mMonitorThread.stop();
    // The waits come after the stop requests, so the threads wind down side by side and not one
    // after the other. They are needed because destroying a QThread that is still running aborts
    // the program.
    mUpdateThread.wait();
    mDiscoverThread.wait();
    mMonitorThread.wait();
}

// Returns true when a repair, scan or probe is on its way and the outcome follows later, and false
// when the command ends here. Bad arguments are only told on err; refused image files also go
// through finish() with their text.
bool CliSession::start()
{
    if (mOptions.command == Command::Serial && !serialNumberEntryAccepted(mOptions.serial)) {
        mErr << "The serial number must be K followed by seven digits, for example K1234567." << Qt::endl;
        return false;
    }
    // Uses the built-in images whatever --cpu and --fpga say, and returns before the image checks
    // and the scan below.
    if (mOptions.command == Command::Repair) {
        noteImages(QString::fromUtf8(builtInImagePath(true)), QString::fromUtf8(builtInImagePath(false)));
        startRepair();
        return true;
    }
    // True when exactly one of the two is given: --cpu alone compares false with true and is
    // refused. From here on both paths are set or both are empty.
    if (mOptions.cpuImage.isEmpty() != mOptions.fpgaImage.isEmpty()) {
        mErr << "Give both --cpu and --fpga, or neither for the built-in images." << Qt::endl;
        return false;
    }
    // Only an update notes its images here; for info and serial mImagePaths stays empty.
    if (mOptions.command == Command::Update) {
        if (mOptions.cpuImage.isEmpty())
            noteImages(QString::fromUtf8(builtInImagePath(true)), QString::fromUtf8(builtInImagePath(false)));
        else
            noteImages(mOptions.cpuImage, mOptions.fpgaImage);
    }
    // Chosen files are judged before the device is touched, so a wrong file never erases anything. Which
    // erase plan applies is known only once the device answers: here a file is refused when no plan takes
    // it, and again after the scan when the device's plan does not.
    QStringList problems;
    // The second value says whether the file is the CPU image. Both files are checked before
    // anything is reported, so one run names the problems of both.
    for (const auto &image : {qMakePair(mOptions.cpuImage, true), qMakePair(mOptions.fpgaImage, false)}) {
        if (image.first.isEmpty())
            continue;
        const QString problem = imageFileProblem(image.first, image.second, false);
        // The last argument selects the erase plan. A file passes if either plan takes it; if
        // neither does, the message is the one for the first plan asked.
        if (problem.isEmpty() || imageFileProblem(image.first, image.second, true).isEmpty())
            continue;
        problems << displayText(QFileInfo(image.first).absoluteFilePath()) + QStringLiteral(": ") + problem;
    }
    if (!problems.isEmpty()) {
        const QString text = problems.join(QLatin1Char('\n'));
        mErr << text << Qt::endl;
        finish(ExitUsage, QStringLiteral("refused"), text);
        return false;
    }
    // The probe is queued and not called, so its outcome, like that of a scan, comes only after
    // start() has returned true and the event loop runs.
    if (mOptions.devicePath.isEmpty())
        mDiscoverThread.start();
    else
        QMetaObject::invokeMethod(this, &CliSession::probeChosenUnit, Qt::QueuedConnection);
    return true;
}

void CliSession::probeChosenUnit()
{
    // Does for a chosen path what the scan does for a lone Q-PIX, and ends in the same slot, so
    // everything after it is shared.
    const ProbeFailure failure = mUnitSession->probe(true);
    if (failure != ProbeFailure::None) {
        const IdentificationFailureReport refusal
            = probeFailureReport(failure, mUnitSession->failureDetail());
        mErr << refusal.appMessage << Qt::endl;
        onConnectionStatus(refusal.message, refusal.code);
        return;
    }
    // Replaces mUnit as a whole and must come before the status below, since onConnected() reads
    // the product id at once.
    mUnit = mUnitSession->report();
    mHaveVersions = true;
    mHaveSerial = true;
    mErr << tr("Q-PIX connected!") << Qt::endl;
    onConnectionStatus(QStringLiteral("Success"), StatusConnected);
}

void CliSession::noteImages(const QString &cpuPath, const QString &fpgaPath)
{
    // CPU first, FPGA second: imageSize() and recordImages() use the phase number as index.
    mImagePaths = QStringList {cpuPath, fpgaPath};
}

QVector<UpdateRecord::Image> CliSession::recordImages() const
{
    // Staging has taken the CRC of what it staged; only an image never staged is read for it here.
    const QVector<UpdateRecord::Image> &staged = mSession.lastRecord().images;
    // Gives one entry for each noted path, in phase order. If the CPU image was staged and the
    // FPGA image never was, the first is copied from the session's record and the second is read
    // from its file.
    QVector<UpdateRecord::Image> images;
    for (int phase = 0; phase < mImagePaths.size(); ++phase) {
        const auto firmware
            = phase == UpdateSession::CpuPhase ? UpdateRecord::Firmware::Cpu : UpdateRecord::Firmware::Fpga;
        // An entry with a negative size does not count as staged.
        const auto found
            = std::find_if(staged.cbegin(), staged.cend(), [firmware](const UpdateRecord::Image &image) {
                  return image.phase == firmware && image.size >= 0;
              });
        images.append(found != staged.cend() ? *found : updateRecordImage(firmware, mImagePaths.at(phase)));
    }
    return images;
}

qint64 CliSession::imageSize(int phase) const
{
    // value() gives an empty path when no image was noted, and the size is then 0.
    return QFileInfo(mImagePaths.value(phase)).size();
}

void CliSession::onConnectionStatus(const QString &message, int code)
{
    if (code == StatusConnected) {
        onConnected();
        return;
    }
    // A lost device is not yet the end of a running update: the session is told the cause, and the
    // command finishes when the session reports back through onUpdateFinished(). A second device
    // is kept apart from a vanished one, so that the failure text can tell them apart.
    if (mSession.isRunning()) {
        mSession.deviceLost(code == StatusTooMany ? UpdateFailure::SecondDevice : UpdateFailure::DeviceLost);
        return;
    }
    // The watcher can still post a status after the command has ended; the first outcome stands.
    if (mFinished)
        return;
    const Outcome outcome = connectionOutcome(code, message);
    mErr << outcome.text << Qt::endl;
    // Of the statuses that end a command here, only a Q-PIX in use is put into the history, and
    // only for an update.
    if (code == StatusInUse && mOptions.command == Command::Update)
        recordRefusal(UpdateFailure::InUse);
    finish(outcome.exitCode, outcome.result, outcome.text);
}

void CliSession::recordRefusal(UpdateFailure cause)
{
    // An update was asked for and never reached the Q-PIX: the history keeps the attempt, nothing ran.
    mPhases[UpdateSession::CpuPhase].cause = cause;
    const UpdateRecord planned
        = plannedRecord(mUnit, false, mOptions.devicePath, UpdateRecord::FrontEnd::Cli, recordImages());
    // As for any attempt, a record that cannot be written changes nothing of the outcome.
    appendUpdateRecord(refusalRecord(planned, cause));
}

void CliSession::onConnected()
{
    if (mFinished)
        return;
    // A connected device may still be a model this program does not handle. It ends as an
    // unrecognized product id would, with exit status 5, before the watcher starts and before any
    // command reaches it.
    if (!knownModel(mUnit.productId)) {
        const Outcome outcome = connectionOutcome(StatusPidUnrecognized, QString());
        mErr << outcome.text << Qt::endl;
        finish(outcome.exitCode, outcome.result, outcome.text);
        return;
    }
    // Watched from the moment it is known, as the window does.
    mMonitorThread.start();
    switch (mOptions.command) {
    case Command::Info:
        // With --json these plain lines are withheld, since they would spoil the JSON on out.
        if (!mOptions.json) {
            mOut << "model: " << modelName(mUnit.productId) << " (0x" << QString::number(mUnit.productId, 16)
                 << ")\n"
                 << "cpu: " << mUnit.cpuVersion() << "\n"
                 << "fpga: " << mUnit.fpgaVersion() << "\n"
                 << "serial: " << displayText(mUnit.serial) << Qt::endl;
        }
        finish(ExitOk, QStringLiteral("ok"));
        break;
    case Command::Update:
        startUpdate();
        break;
    case Command::Serial:
        programSerial();
        break;
    // start() begins neither scan nor probe for a repair, so there is nothing to do here.
    case Command::Repair:
        break;
    }
}

// True means that finish() was already called with the reason and the caller must return without
// starting anything; false, for Proceed alone, lets the update go on.
bool CliSession::refused(const UpdateVerdict &verdict)
{
    QString text;
    switch (verdict.kind) {
    case UpdateVerdict::Kind::Proceed:
        return false;
    case UpdateVerdict::Kind::InstalledNewer:
        text = QStringLiteral("Not updated: the Q-PIX runs newer firmware (%1). Use --allow-older to install "
                              "the older firmware anyway.")
                   .arg(verdict.reasons.join(QStringLiteral("; ")));
        mErr << text << Qt::endl;
        finish(ExitUsage, QStringLiteral("refused"), text);
        break;
    // Nothing is written, yet the exit status is 0, so a script may run the update again and
    // again; the result word "up to date" tells this from a real update.
    case UpdateVerdict::Kind::SameVersions:
        text = QStringLiteral("The Q-PIX already runs CPU %1 and FPGA %2; use --force to update anyway.")
                   .arg(mUnit.cpuVersion(), mUnit.fpgaVersion());
        report() << text << Qt::endl;
        finish(ExitOk, QStringLiteral("up to date"), text);
        break;
    case UpdateVerdict::Kind::ImageRefused:
        text = verdict.reasons.join(QLatin1Char('\n'));
        mErr << text << Qt::endl;
        finish(ExitUsage, QStringLiteral("refused"), text);
        break;
    }
    return true;
}

void CliSession::startUpdate()
{
    UpdateImages images = UpdateImages::chosen(mOptions.cpuImage, mOptions.fpgaImage);
    // start() judged the chosen files' content for every erase plan before the scan.
    images.contentJudged = !images.builtIn;
    // Must come after the scan or probe, because the verdict compares the images with what the
    // unit reported.
    if (refused(updateVerdict(mUnit, images, {mOptions.force, mOptions.allowOlder})))
        return;
    // Started only past the verdict, so a refused update leaves the clock unstarted.
    mUpdateClock.start();
    mErr << "Updating CPU..." << Qt::endl;
    mProgress.startPhase(QStringLiteral("CPU"), imageSize(UpdateSession::CpuPhase));
    // The unit's own erase plan and record context follow from what it reported.
    mUnitSession->setReport(mUnit);
    // Only starts the update; its course comes back through the session's signals. The report must
    // have been handed over before this call.
    mUnitSession->start(images, UpdateRecord::FrontEnd::Cli);
}

void CliSession::onProgress(int progress)
{
    mProgress.pageWritten(progress);
}

void CliSession::onPhaseComplete(const QString &phase, ErrorCodes success)
{
    // Prints the failure and no more; the exit status is set in onUpdateFinished().
    if (success != UpdateSucceeded) {
        mProgress.endPhase(false);
        mErr << failedUpdateText(phase) << Qt::endl;
        return;
    }
    mProgress.endPhase(true);
    // When the success of the CPU phase is told, the session already stands at the FPGA phase,
    // which is how a finished CPU is told from a finished update. The progress line then starts
    // anew with the size of the FPGA image.
    if (mSession.phase() == UpdateSession::FpgaPhase) {
        mErr << "CPU Update Complete!" << Qt::endl << "Updating FPGA..." << Qt::endl;
        mProgress.startPhase(QStringLiteral("FPGA"), imageSize(UpdateSession::FpgaPhase));
        return;
    }
    if (mOptions.command == Command::Repair)
        report() << "Repair Successful! Power-cycle the Q-PIX before using it; the repaired firmware starts "
                    "only then."
                 << Qt::endl;
    else
        report() << "Update Successful! Power-cycle the Q-PIX before using it; the update takes effect only "
                    "then."
                 << Qt::endl;
}

void CliSession::onUpdateFinished(UpdateSession::Result result)
{
    // A repair's update ends the repair, which says how it went.
    if (mOptions.command == Command::Repair)
        return;
    switch (result) {
    case UpdateSession::Result::Succeeded:
        finish(ExitOk, QStringLiteral("succeeded"),
            QStringLiteral("Update Successful! Power-cycle the Q-PIX before using it."));
        return;
    case UpdateSession::Result::Failed:
        mNextStep = mSession.nextStep();
        // Exit status 2 either way, but the word differs: a CPU image refused at staging gives
        // "refused", while an FPGA image refused after the CPU was written gives "failed".
        if (!mSession.stagingRefusal().isEmpty()) {
            // Refused before its erase: "refused" only while nothing at all was written.
            const bool cpuWritten = mSession.lastRecord().phases.value(UpdateSession::CpuPhase).result
                == UpdateRecord::PhaseResult::Succeeded;
            finish(ExitUsage, cpuWritten ? QStringLiteral("failed") : QStringLiteral("refused"),
                mSession.stagingRefusal() + QLatin1Char(' ') + mNextStep.sentence);
            return;
        }
        finish(ExitFailed, QStringLiteral("failed"),
            failureText(mSession.lastFailure()) + QLatin1Char(' ') + mNextStep.sentence);
        return;
    case UpdateSession::Result::Stopped:
        break;
    }
    mProgress.endPhase(false);
    mNextStep = mSession.nextStep();
    // A stop by signal ends with the signal's own status, 130 for Ctrl-C (128 + 2); a stop without
    // one counts as failed, 1. The cast gives both branches the type int.
    finish(mInterrupts.exitCode() != 0 ? mInterrupts.exitCode() : int(ExitFailed), QStringLiteral("stopped"),
        failureText(UpdateFailure::Stopped));
}

void CliSession::noteVersions(uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    // The flag tells a reported version 0.0 from versions that never came.
    mHaveVersions = true;
    mUnit.cpuMajor = cpuMajor;
    mUnit.cpuMinor = cpuMinor;
    mUnit.fpgaMajor = fpgaMajor;
    mUnit.fpgaMinor = fpgaMinor;
}

QString CliSession::failedUpdateText(const QString &phase) const
{
    const QString next = mSession.nextStep().sentence;
    // A refused image is told as such, in place of the general failure text, because its reason
    // names what is wrong with the file. Both texts go into one arg() call, so a percent sign in
    // the first cannot swallow the second.
    if (!mSession.stagingRefusal().isEmpty())
        return QStringLiteral("Invalid Firmware Image: %1 %2").arg(mSession.stagingRefusal(), next);
    return QStringLiteral("ERROR: UPDATE OF %1 FAILED! %2 %3")
        .arg(phase, failureText(mSession.lastFailure()), next);
}

// Words the state in which the stop leaves the Q-PIX, judged by the step and phase reached so far.
QString CliSession::stoppedText() const
{
    // Before the Updating step a repair has not touched the flash, so the advice is to replug and
    // repeat, not to update.
    if (mOptions.command == Command::Repair && mRepair.step() != RepairSession::Step::Updating)
        return QStringLiteral(
            "Repair stopped before any firmware was written to the Q-PIX's flash. Unplug the "
            "Q-PIX, plug it in again and run the repair again (qpix-cli repair).");
    // The FPGA phase follows the CPU phase, so reaching it means that the CPU firmware is
    // complete.
    const bool fpga = mSession.phase() == UpdateSession::FpgaPhase;
    return (mOptions.command == Command::Repair ? QStringLiteral("Repair stopped. ")
                                                : QStringLiteral("Update stopped. "))
        + (fpga ? QStringLiteral("The CPU firmware was written; the FPGA firmware is incomplete, ")
                : QStringLiteral("The CPU firmware is incomplete, "))
        + QStringLiteral(
            "so the Q-PIX has no working firmware now. Keep it plugged in and run the update again "
            "(qpix-cli update --force).");
}

void CliSession::interrupt(int signalNumber)
{
    // Leaves the progress line first, so that the messages below do not run into it.
    mProgress.breakLine();
    // The gate decides by the signal and by whether firmware is being written: with no write under
    // way the command ends at once, during a write a first signal brings the warning, and one that
    // confirms it gets past both branches to the stop below.
    const InterruptGate::Action action = mInterrupts.judge(signalNumber, writing());
    if (action == InterruptGate::Action::End) {
        // Nothing is being written: the scan ends here.
        mErr << "Interrupted." << Qt::endl;
        finish(mInterrupts.exitCode(), QStringLiteral("interrupted"), QStringLiteral("Interrupted."));
        return;
    }
    if (action == InterruptGate::Action::Warn) {
        if (mOptions.command == Command::Repair)
            mErr << "\nThe Q-PIX is being repaired. Stopping now leaves it without working firmware until "
                    "it is repaired again.\nPress Ctrl-C again within 10 seconds to stop it anyway; "
                    "otherwise the repair goes on."
                 << Qt::endl;
        else
            mErr << "\nAn update is being written to the Q-PIX. Stopping now leaves the Q-PIX without "
                    "working firmware until the update is run again.\nPress Ctrl-C again within 10 seconds "
                    "to stop it anyway; otherwise the update goes on."
                 << Qt::endl;
        return;
    }
    // Worded before stop() is called, while step and phase are still those at which the user
    // interrupts.
    mErr << '\n' << stoppedText() << Qt::endl;
    // Ends the session through onUpdateFinished or onRepairFinished, before the next report or transfer.
    if (mOptions.command == Command::Repair)
        mRepair.stop();
    else
        mSession.stop();
}

void CliSession::programSerial()
{
    // The entry was checked in start(), before any device was touched. The bytes sent are kept,
    // and the success message names them and not the option as typed.
    mSerialSent = serialNumberToStore(mOptions.serial);
    SerialNumberResult outcome = SerialNumberResult::Stored;
    // Unlike an update, this has no signal to wait for: the result is read from outcome as soon as
    // the call returns.
    mUpdateThread.setSerialNumber(mSerialSent, &outcome);
    QString text;
    switch (outcome) {
    case SerialNumberResult::Stored:
        text = QStringLiteral("Serial number %1 stored; it shows after the next scan.")
                   .arg(QString::fromLatin1(mSerialSent));
        report() << text << Qt::endl;
        finish(ExitOk, QStringLiteral("stored"), text);
        return;
    case SerialNumberResult::Refused:
        text = QStringLiteral("The Q-PIX refused the serial number.");
        break;
    case SerialNumberResult::NoAnswer:
        text = QStringLiteral("The Q-PIX did not answer the serial number command.");
        break;
    // Takes in every other result, so that text is never empty.
    default:
        text = QStringLiteral("The serial number could not be sent to the Q-PIX.");
        break;
    }
    mErr << text << Qt::endl;
    // The three failures share exit status 1 and the word "failed"; only the text tells them
    // apart.
    finish(ExitFailed, QStringLiteral("failed"), text);
}
