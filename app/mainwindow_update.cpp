#include "mainwindow.h"

#include "applog.h"
#include "firmwarepolicy.h"
#include "moduleinfo.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>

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
const char *const TextRepairSuccessful = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Repair Successful!</b><br><br>Please power-cycle the Q-PIX before using it.<br>The "
    "repaired firmware starts only then.</p>");
const char *const TextUpdateFailedBegin
    = QT_TRANSLATE_NOOP("MainWindow", "<p align='center'><b>ERROR: UPDATE OF ");
const char *const TextNewerInstalled = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'>Your Q-PIX runs newer firmware (CPU %1, FPGA %2) than this updater carries (CPU %3, "
    "FPGA %4).<br><br>Install the older firmware anyway?</p>");
const char *const TextStopQuestion = QT_TRANSLATE_NOOP("MainWindow",
    "<p>The update is still writing the Q-PIX's firmware.</p><p>Stopping now leaves the Q-PIX without "
    "working firmware until the update is run again.</p><p>Keep the Q-PIX plugged in.</p>");
const char *const TextImageRefused = QT_TRANSLATE_NOOP("MainWindow", "<p align='center'>%1</p>");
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
    if (updateInProgress()) {
        setStatusText(tr("Update is already in progress!"));
        return;
    }
    const UpdateImages builtIn;
    const ModuleInfo::Versions installed = mModuleInfo->versions();
    // "Already updated" is judged by the "Update:" column as the user sees it: before the first refresh it
    // still says "0.0", and nothing is asked.
    const bool pageSaysUpdated = installed.cpu == mQpixUi.mUpdateToVersionCPULineEdit->text()
        && installed.fpga == mQpixUi.mUpdateToVersionFPGALineEdit->text();
    if (pageSaysUpdated) {
        if (warnUser(tr("Q-PIX Update"), tr(TextAlreadyUpdated), QMessageBox::Yes | QMessageBox::Cancel)
            != QMessageBox::Yes)
            return;
    } else if (mUnit.verdict(builtIn, {}).kind == UpdateVerdict::Kind::InstalledNewer) {
        // Older firmware over newer is installed only when asked for, never by a stray Enter.
        QMessageBox box(QMessageBox::Warning, tr("Q-PIX Update"),
            tr(TextNewerInstalled)
                .arg(installed.cpu.toHtmlEscaped(), installed.fpga.toHtmlEscaped(), carriedVersionText(true),
                    carriedVersionText(false)),
            QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::RichText);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    startUpdate(builtIn);
}

void MainWindow::startUpdate(const UpdateImages &images)
{
    mUpdatePhase = CpuPhase;
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("Updating CPU..."));
    mUnit.start(images, UpdateRecord::FrontEnd::Window);
}

void MainWindow::PostUpdateProgressAmount(int progress)
{
    mQpixUi.mUpdateProgressProgressBar->setValue(progress);
}

void MainWindow::dismissStopQuestion()
{
    // A question about stopping an update that has ended would only mislead; its result is what counts.
    if (mStopQuestion)
        mStopQuestion->reject();
}

void MainWindow::PostFPGAUpdateComplete(const QString &message, ErrorCodes success)
{
    const auto showResult = [this](const QString &text) {
        dismissStopQuestion();
        warnUser(tr("Software Update Results"), text);
    };

    if (success == UpdateSucceeded && mUpdatePhase == CpuPhase) {
        // The session starts the FPGA phase once the CPU run has returned.
        mQpixUi.mUpdateProgressMessageLabel->setText(tr("Updating FPGA..."));
        mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
        mUpdatePhase = FpgaPhase;
        setStatusText(tr("CPU Update Complete!"));
        return;
    }
    if (success == UpdateSucceeded) {
        mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
        mQpixUi.mUpdateProgressMessageLabel->setText(tr("Complete!"));
        // A repair's update is the repair's end: its session is still running until after this report.
        showResult(mRepairSession.isRunning() ? tr(TextRepairSuccessful) : tr(TextUpdateSuccessful));
        setStatusText(tr("FPGA Update Complete!"));
        return;
    }
    // An image refused before its erase is the file's fault, not the device's: say which and why.
    const QString refusal = mUnit.session().stagingRefusal();
    const NextStep next = mUnit.session().nextStep();
    if (!refusal.isEmpty()) {
        dismissStopQuestion();
        warnUser(tr("Invalid Firmware Image"),
            tr(TextImageRefused).arg((refusal + QLatin1Char(' ') + next.sentence).toHtmlEscaped()));
    } else {
        showResult(tr(TextUpdateFailedBegin) + message + tr(TextUpdateFailedEnd));
    }
    mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("FAILED!"));
    // After the box, what the Q-PIX is left as and what to do about it.
    setStatusText(next.sentence.isEmpty() ? tr("UPDATE FAILED!")
                                          : tr("UPDATE FAILED!") + QLatin1Char(' ') + next.sentence);
}

bool MainWindow::confirmStopUpdate()
{
    const auto running = [this] { return mUnit.session().isRunning() || mRepairSession.isRunning(); };
    if (!running())
        return true;
    // Standard buttons under our own words: Cancel is what Escape and Enter choose.
    QMessageBox box(QMessageBox::Warning, tr("Update in Progress"), tr(TextStopQuestion),
        QMessageBox::Cancel | QMessageBox::Discard, this);
    box.setTextFormat(Qt::RichText);
    box.button(QMessageBox::Cancel)->setText(tr("Keep Updating"));
    box.button(QMessageBox::Discard)->setText(tr("&Stop and Close"));
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    mStopQuestion = &box;
    const int answer = box.exec();
    mStopQuestion.clear();
    // Also when the update ended while the question was open: there is nothing left to stop.
    if (answer != QMessageBox::Discard || !running())
        return false;
    // A repair stops its update itself, whichever step it is in.
    if (mRepairSession.isRunning())
        mRepairSession.stop();
    else
        mUnit.session().stop();
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The desktop session's end comes here too (Qt closes the windows and cancels the logout if one stays).
    if (!confirmStopUpdate()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
