/*
 * Runs the repair command on top of RepairSession. startRepair() begins the search,
 * onRepairConnected() takes over once the device reports its versions and serial number, and
 * onRepairFinished() turns the result into an exit code, a result word and a sentence for
 * finish(). A failure has two sources: the repair's own steps, which leave a RepairFailure, or the
 * update that follows them, which leaves that cause at None.
 */
#include "clisession.h"

#include "clioutcome.h"
#include "displaytext.h"
#include "identify.h"
#include "inuseadvice.h"
#include "permissionadvice.h"
#include "repairfailure.h"
#include "winhid.h"

#include <QCoreApplication>

void CliSession::startRepair()
{
    mRepair.setContext(UpdateRecord::FrontEnd::Cli, QCoreApplication::applicationVersion());
    // Started before the search, so the duration in the JSON document includes the wait for the
    // device.
    mUpdateClock.start();
    mErr << "Looking for a device waiting for its CPU firmware..." << Qt::endl;
    mRepair.start();
}

void CliSession::onRepairConnected(uint32_t moduleType, uint32_t cpuMajor, uint32_t cpuMinor,
    uint32_t fpgaMajor, uint32_t fpgaMinor, const QString &serial)
{
    mUnit.productId = quint16(moduleType);
    noteVersions(cpuMajor, cpuMinor, fpgaMajor, fpgaMinor);
    mHaveSerial = true;
    mUnit.serialField = serial;
    mUnit.serial = serial;
    // Watched from the moment it is known, as after a scan.
    mMonitorThread.start();
    mErr << "Q-PIX " << modelName(moduleType) << " found (serial number " << displayText(serial)
         << "); writing both firmwares to its flash." << Qt::endl;
    mErr << "Updating CPU..." << Qt::endl;
    mProgress.startPhase(QStringLiteral("CPU"), imageSize(UpdateSession::CpuPhase));
}

void CliSession::onRepairFinished(RepairSession::Result result)
{
    const RepairFailure cause = mRepair.lastFailure();
    switch (result) {
    case RepairSession::Result::Succeeded:
        finish(ExitOk, QStringLiteral("succeeded"),
            QStringLiteral("Repair Successful! Power-cycle the Q-PIX before using it."));
        return;
    case RepairSession::Result::Stopped:
        // With no cause from the repair itself, the stop is noted on the CPU phase.
        // updateDocument() uses mPhases only when the update session recorded no phases. mPhases
        // must already have an entry at CpuPhase here.
        if (cause == RepairFailure::None) {
            mPhases[UpdateSession::CpuPhase].result = UpdateRecord::PhaseResult::Failed;
            mPhases[UpdateSession::CpuPhase].cause = UpdateFailure::Stopped;
        }
        mProgress.endPhase(false);
        // An exit code of 0 from the gate means no signal asked for the stop, so the plain failure
        // code is used. With SIGINT, number 2, the command ends with 130.
        finish(mInterrupts.exitCode() != 0 ? mInterrupts.exitCode() : int(ExitFailed),
            QStringLiteral("stopped"), repairFailureText(RepairFailure::Stopped));
        return;
    case RepairSession::Result::Failed:
        break;
    }
    if (cause == RepairFailure::None) {
        // The update failed; its phase said so as it ended.
        mNextStep = mSession.nextStep();
        finish(ExitFailed, QStringLiteral("failed"),
            failureText(mSession.lastFailure()) + QLatin1Char(' ') + mNextStep.sentence);
        return;
    }
    const QString detail = mRepair.failureDetail();
    // Starts as a general failure with the text for the cause; the cases below replace only what
    // differs.
    Outcome outcome {ExitFailed, QStringLiteral("failed"), repairFailureText(cause)};
    switch (cause) {
    case RepairFailure::NoBootLoader:
        outcome = {ExitNoDevice, QStringLiteral("no device"), outcome.text};
        // Firmware that already runs leaves nothing for a repair to find, so the hint appears only
        // when a search for running units finds one.
        if (!hidDevice.enumerate().isEmpty())
            outcome.text += QStringLiteral(" A Q-PIX is connected and runs its firmware: to write both "
                                           "firmwares again, use qpix-cli update --force.");
        break;
    case RepairFailure::SeveralBootLoaders:
    case RepairFailure::OtherDevice:
        outcome.exitCode = ExitTooMany;
        outcome.result = QStringLiteral("more than one");
        break;
    case RepairFailure::PermissionDenied:
        outcome = {ExitPermission, QStringLiteral("permission refused"), permissionAdviceText(detail)};
        break;
    case RepairFailure::InUse:
        outcome = {ExitInUse, QStringLiteral("in use"), inUseAdviceText(detail)};
        break;
    default:
        if (!detail.isEmpty())
            outcome.text += QLatin1Char(' ') + displayText(detail);
        break;
    }
    // finish() puts its message only in the JSON document, so the sentence for people is printed
    // here.
    mErr << outcome.text << Qt::endl;
    finish(outcome.exitCode, outcome.result, outcome.text);
}
