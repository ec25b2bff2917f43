#include "mainwindow.h"

#include "displaytext.h"
#include "inuseadvice.h"
#include "moduleinfo.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace {

constexpr int ProgressReset = 0;

const char *const TextNeedsRepair = QT_TRANSLATE_NOOP("MainWindow",
    "A device waiting for its CPU firmware was found. It is most likely a Q-PIX whose update was "
    "interrupted.");
const char *const TextRepairQuestion = QT_TRANSLATE_NOOP("MainWindow",
    "Repair loads the built-in CPU firmware into it, then updates both firmwares. The device must stay "
    "plugged in until the repair has finished.\n\nRepair it now?");
const char *const TextRepairFailed = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>ERROR: REPAIR FAILED!</b><br><br>%1<br><br>Unplug the Q-PIX, plug it in again and "
    "scan again to repeat the repair.<br>If that fails, please call ODREX support @ +1-555-010-7342</p>");

} // namespace

void MainWindow::askToRepair(const QString &bootLoaderPath)
{
    // Nothing is sent to the device unless the user asks for it: a stray Enter answers No.
    QMessageBox box(QMessageBox::Warning, tr("Q-PIX Needs Repair"), tr(TextNeedsRepair),
        QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(tr(TextRepairQuestion));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
        showNoDevice(tr("A Q-PIX Needs Repair (%1)").arg(displayText(bootLoaderPath)));
        return;
    }
    startRepair();
}

void MainWindow::startRepair()
{
    if (updateInProgress())
        return;
    // The device page carries the progress; what the device is shows once the repaired Q-PIX answers.
    mMainUi.mUnknownWidget->hide();
    mMainUi.mQpixWidget->show();
    showPicture(mQpixUi.mImageMainLabel, DevicePicture::UnknownModel);
    mQpixUi.mVersionsLabel->clear();
    mQpixUi.mUpdateCurrVersionCPULineEdit->clear();
    mQpixUi.mUpdateCurrVersionFPGALineEdit->clear();
    mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("Loading CPU firmware..."));
    setStatusText(tr("Repairing the Q-PIX..."));
    mUpdatePhase = 0;
    mRepairSession.setContext(UpdateRecord::FrontEnd::Window, QCoreApplication::applicationVersion());
    mRepairSession.start();
}

void MainWindow::onRepairStep(RepairSession::Step step)
{
    if (step != RepairSession::Step::Waiting)
        return;
    mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("Waiting for the Q-PIX..."));
}

void MainWindow::onRepairConnected(uint32_t moduleType, uint32_t cpuMajor, uint32_t cpuMinor,
    uint32_t fpgaMajor, uint32_t fpgaMinor, const QString &serial)
{
    // Presented as a scan presents it, watched from now on; its update starts next, on the update session.
    PostModuleType(moduleType);
    PostModuleVersion(cpuMajor, cpuMinor, fpgaMajor, fpgaMinor);
    PostModuleSerial(serial);
    showConnectedDevice();
    mUpdateQpixUI();
    mUpdatePhase = 0;
    mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("Updating CPU..."));
}

void MainWindow::onRepairFinished(RepairSession::Result result)
{
    const RepairFailure cause = mRepairSession.lastFailure();
    // Stopped only when the window closes; a repair whose update ran has shown its result already.
    if (result != RepairSession::Result::Failed || cause == RepairFailure::None)
        return;
    const QString detail = mRepairSession.failureDetail();
    const QString connectionFailed = tr("Connection Failed!");
    switch (cause) {
    case RepairFailure::PermissionDenied:
        showPermissionAdvice(detail);
        break;
    case RepairFailure::InUse:
        warnUser(connectionFailed, inUseAdviceHtml(detail));
        break;
    default: {
        QString text = repairFailureText(cause).toHtmlEscaped();
        if (!detail.isEmpty() && cause != RepairFailure::NoBootLoader)
            text += QStringLiteral("<br>") + displayText(detail).toHtmlEscaped();
        warnUser(tr("Software Update Results"), tr(TextRepairFailed).arg(text));
        break;
    }
    }
    mQpixUi.mUpdateProgressProgressBar->setValue(ProgressReset);
    mQpixUi.mUpdateProgressMessageLabel->setText(tr("FAILED!"));
    // A Q-PIX that came up but could not be used is no longer ours either.
    mReleasePending = true;
    releaseDevice();
    showNoDevice(tr("REPAIR FAILED!"));
}
