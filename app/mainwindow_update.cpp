#include "mainwindow.h"

#include "applog.h"
#include "firmwarepolicy.h"
#include "identify.h"
#include "moduleinfo.h"

#include <QMessageBox>

namespace {

constexpr int CpuPhase = 0;
constexpr int FpgaPhase = 1;
constexpr int ProgressReset = 0;

// The runs of tabs and blanks are part of the texts; as rich text they show as single spaces.
const char *const TextAlreadyUpdated = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'>Your Q-PIX is already updated to the latest "
    "firmware.\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t   <br><br>Update anyways?</p>");
const char *const TextUpdateSuccessful = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Update Successful!</b><br><br>Please power-cycle the Q-PIX before "
    "using.\t\t\t\t\t\t   <br>The update will not take effect <br> until you do.</p>");
const char *const TextUpdateFailedBegin
    = QT_TRANSLATE_NOOP("MainWindow", "<p align='center'><b>ERROR: UPDATE OF ");
const char *const TextUpdateFailedEnd = QT_TRANSLATE_NOOP("MainWindow",
    " FAILED!</b>\t\t\t\t\t\t<br><br><b>Do not unplug your Q-PIX!<b><br>Please try to run the update "
    "again.<br>If that fails, Please call ODREX support @ +1-555-010-7342</p>");

} // namespace

void MainWindow::qpixUpdateButtonPressed()
{
    updateDevicePressed();
}

void MainWindow::updateDevicePressed()
{
    const QString carriedFpga = mQpixUi.mUpdateToVersionFPGALineEdit->text();
    const QString carriedCpu = mQpixUi.mUpdateToVersionCPULineEdit->text();
    const ModuleInfo::Versions installed = mModuleInfo->versions();
    const QByteArray cpuPath = builtInImagePath(true);
    const QByteArray fpgaPath = builtInImagePath(false);

    if (updateInProgress()) {
        mMainUi.appStatusLabel->setText(tr("Update is already in progress!"));
        return;
    }
    if (installed.cpu == carriedCpu && installed.fpga == carriedFpga) {
        if (warnUser(tr("Q-PIX Update"), tr(TextAlreadyUpdated), QMessageBox::Yes | QMessageBox::Cancel)
            != QMessageBox::Yes)
            return;
    }
    startUpdate(cpuPath, fpgaPath);
}

void MainWindow::startUpdate(const QByteArray &cpuPath, const QByteArray &fpgaPath)
{
    if (mDropUpdateReports) {
        // The abandoned run fails its next device exchange at once; once it has returned, everything it
        // posted is queued ahead of this marker and everything the new run posts comes after it.
        mUpdateFPGAThread.wait();
        const unsigned abandonCount = mAbandonCount;
        QMetaObject::invokeMethod(
            this,
            [this, abandonCount] {
                if (abandonCount == mAbandonCount)
                    mDropUpdateReports = false;
            },
            Qt::QueuedConnection);
    }
    mUpdatePhase = CpuPhase;
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("Updating CPU..."));
    mUpdateFPGAThread.setCpuImagePath(cpuPath);
    mUpdateFPGAThread.setFpgaImagePath(fpgaPath);
    // A failed staging needs no path of its own: the run then reports its phase as failed.
    if (!mUpdateFPGAThread.prepareImage(true))
        qCDebug(lcApp, "CPU image %s not staged", cpuPath.constData());
    startPhase();
}

void MainWindow::startPhase()
{
    mUpdateFPGAThread.start();
    mAwaitingPhaseReport = true;
}

void MainWindow::PostUpdateProgressAmount(int progress)
{
    if (mDropUpdateReports && sender() == &mUpdateFPGAThread)
        return;
    mQpixUi.mUpdateProgressProgressBar->setValue(progress);
}

void MainWindow::PostFPGAUpdateComplete(const QString &message, ErrorCodes success)
{
    if (mDropUpdateReports && sender() == &mUpdateFPGAThread)
        return;
    mAwaitingPhaseReport = false;

    const auto showResult = [this](const QString &text) { warnUser(tr("Software Update Results"), text); };

    if (success == UpdateSucceeded && mUpdatePhase == CpuPhase) {
        mQpixUi.mUpdateProgressMessageLabel->setText(tr("Updating FPGA..."));
        // The CPU run posts its report just before returning; a start while it still runs would be lost.
        if (mUpdateFPGAThread.isRunning())
            mUpdateFPGAThread.wait();
        if (!mUpdateFPGAThread.prepareImage(false))
            qCDebug(lcApp, "FPGA image not staged");
        startPhase();
        mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
        mUpdatePhase = FpgaPhase;
        mMainUi.appStatusLabel->setText(tr("CPU Update Complete!"));
        return;
    }
    // A run's report is judged with the device as it is now: a Q-PIX that left, or that another one joined,
    // gets no success.
    const bool deviceGone = sender() == &mUpdateFPGAThread && !identifyDevice(IdentifyVariant::Monitor).found;
    if (success == UpdateSucceeded && !deviceGone) {
        mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
        mQpixUi.mUpdateProgressMessageLabel->setText(tr("Complete!"));
        showResult(tr(TextUpdateSuccessful));
        mMainUi.appStatusLabel->setText(tr("FPGA Update Complete!"));
        return;
    }
    // A phase that failed because the Q-PIX left is the device's failure: the run's own write usually fails
    // before the presence monitor's next look.
    const QString failed = deviceGone ? QStringLiteral("Q-PIX") : message;
    showResult(tr(TextUpdateFailedBegin) + failed + tr(TextUpdateFailedEnd));
    mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("FAILED!"));
    mMainUi.appStatusLabel->setText(tr("UPDATE FAILED!"));
}

bool MainWindow::updateInProgress() const
{
    // A report still on its way counts as running: handling it may start the next phase.
    return mAwaitingPhaseReport
        || (mUpdateFPGAThread.isRunning() && !mUpdateFPGAThread.isInterruptionRequested());
}

void MainWindow::abandonUpdate()
{
    mUpdateFPGAThread.stop();
    mDropUpdateReports = true;
    mAwaitingPhaseReport = false;
    ++mAbandonCount;
}
