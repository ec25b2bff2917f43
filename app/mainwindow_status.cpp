#include "mainwindow.h"

#include "connectionstatus.h"
#include "displaytext.h"
#include "firmwarepolicy.h"
#include "identify.h"
#include "inuseadvice.h"
#include "moduleinfo.h"
#include "winhid.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

namespace {
// Six blanks after each version and one after the serial number keep the captions apart.
const char *const VersionGap = "      ";
const char *const SerialGap = " ";

// The runs of tabs and blanks are part of the texts; as rich text they show as single spaces.
const char *const TextNotFound = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Connection Failed!</b><br><br>Please make sure your Q-PIX\t\t  "
    "\t\t\t\t\t\t\t\t\t\t  \t\t\t\t\t\t   is plugged in, and then scan again.</p>");
const char *const TextPidUndetermined = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Could Not Determine PID</b><br><br>Q-PIX Updater was unable "
    "to\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tdetermine the PID of the device. Please "
    "call\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tODREX Support at<br>+1-555-010-7342</p>");
const char *const TextPidUnrecognized = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Unrecognized PID</b><br><br>Q-PIX Updater was unable "
    "to\t\t\t\t\t\t\t\t  \t\t\t\t\t\t\t\t\t\t\trecognize PID of the device. Please "
    "call\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tODREX Support at<br>+1-555-010-7342</p>");
const char *const TextTimedOut = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Timed Out!</b><br><br>A HID device on your PC seems to "
    "be\t\t\t\t\t\t\t\t  \t\t\t\t\t\t\t\t  \t\t\tresponding slowly, or the Q-PIX is "
    "unresponsive.\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tPlease Power-cycle the Q-PIX. If "
    "problems persist, please call\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tODREX Support "
    "at<br>+1-555-010-7342</p>");
const char *const TextTooMany = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Too Many Q-PIXs Connected!</b><br><br>Only one Q-PIX "
    "may\t\t\t\t\t\t\t\t\t  \t\t\t\t\t\t\t\t\t\tbe connected to the Updater at a time. "
    "Disconnect\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tany additional Q-PIX(s), and then scan "
    "again.</p>");

const char *const TextTooManyBootLoaders = QT_TRANSLATE_NOOP("MainWindow",
    "<p align='center'><b>Too Many Q-PIXs Need Repair!</b><br><br>Several devices are waiting for their CPU "
    "firmware. Only one may be plugged in for a repair. Unplug all but one, and then scan again.</p>");

// A field set to the text it has still tells assistive technology of an edit, which a screen reader may
// announce; a label ignores the same text by itself.
void setTextIfChanged(QLineEdit *field, const QString &text)
{
    if (field->text() != text)
        field->setText(text);
}

} // namespace

void MainWindow::setStatusText(const QString &text)
{
    QLabel *label = mMainUi.appStatusLabel;
    label->setText(text);
    label->setWordWrap(true);
    // The sizes for one line are what the form and the fit to the font made, less what wrapping added.
    const int oneLineLabel = label->height() - mStatusGrowth;
    const int oneLineWindow = minimumHeight() - mStatusGrowth;
    // Lines beyond the first keep the margin that one line has under it.
    const int margin = qMax(0, (oneLineLabel - label->fontMetrics().lineSpacing()) / 2);
    const int growth = qMax(0, label->heightForWidth(label->width()) + margin - oneLineLabel);
    if (growth == mStatusGrowth)
        return;
    mStatusGrowth = growth;
    label->resize(label->width(), oneLineLabel + growth);
    setFixedHeight(oneLineWindow + growth);
}

void MainWindow::PostAppStatusMessage(const QString &message)
{
    setStatusText(message);
}

void MainWindow::PostConnectionStatus(const QString &message, int code)
{
    // The window acts on the code; the text is only for the trace, except the device node of a refused open.
    const bool updateLost = code != StatusConnected && updateInProgress();
    if (updateLost)
        mUnit.session().deviceLost(
            code == StatusTooMany ? UpdateFailure::SecondDevice : UpdateFailure::DeviceLost);
    // Still present, perhaps, but no longer ours: let go before the box waits for the user. After a
    // disconnect the device and its node are gone, and with them what the claim was on.
    if (code > StatusConnected && code <= StatusTooManyBootLoaders) {
        mModuleInfo->setConnected(false);
        mReleasePending = true;
        releaseDevice();
    }

    presentConnectionStatus(message, code);
    // The code's own status text replaced the failed update's; what the update left the Q-PIX as follows it.
    const QString next = updateLost ? mUnit.session().nextStep().sentence : QString();
    const QString status = mMainUi.appStatusLabel->text();
    if (!next.isEmpty() && !status.endsWith(next)) {
        const bool sentence = status.endsWith(QLatin1Char('!')) || status.endsWith(QLatin1Char('.'));
        setStatusText(status + (sentence ? QStringLiteral(" ") : QStringLiteral(". ")) + next);
    }
}

void MainWindow::presentConnectionStatus(const QString &message, int code)
{
    const QString connectionFailed = tr("Connection Failed!");
    switch (code) {
    case StatusConnected:
        showConnectedDevice();
        break;
    case StatusDisconnected:
        showNoDevice(tr("Disconnected"));
        break;
    case StatusNotFound:
        warnUser(connectionFailed, tr(TextNotFound));
        showNoDevice(tr("Failed to Connect"));
        break;
    case StatusPidUndetermined:
        warnUser(connectionFailed, tr(TextPidUndetermined));
        showNoDevice(tr("Failed to Connect"));
        break;
    case StatusPidUnrecognized:
        warnUser(connectionFailed, tr(TextPidUnrecognized));
        showNoDevice(tr("Failed to Connect"));
        break;
    case StatusTimedOut:
        warnUser(tr("Communication Failed!"), tr(TextTimedOut));
        showNoDevice(tr("Timed Out"));
        break;
    case StatusTooMany:
        warnUser(connectionFailed, tr(TextTooMany));
        showNoDevice(tr("Failed to Connect"));
        break;
    case StatusPermissionDenied:
        showPermissionAdvice(message);
        showNoDevice(tr("Failed to Connect"));
        break;
    case StatusInUse:
        // Here the status message names the program that holds the Q-PIX, when it could be told.
        warnUser(connectionFailed, inUseAdviceHtml(message));
        showNoDevice(tr("Failed to Connect"));
        break;
    case StatusNeedsRepair:
        // Here the status message is the boot loader's path.
        askToRepair(message);
        break;
    case StatusTooManyBootLoaders:
        warnUser(connectionFailed, tr(TextTooManyBootLoaders));
        showNoDevice(tr("Failed to Connect"));
        break;
    default:
        break;
    }
}

void MainWindow::showConnectedDevice()
{
    const uint32_t moduleType = mModuleInfo->moduleType();
    if (moduleType == ModuleTypeHdmi || moduleType == ModuleTypeSdi) {
        mMainUi.mUnknownWidget->hide();
        mMainUi.mQpixWidget->show();
        showPicture(mQpixUi.mImageMainLabel, devicePictureFor(moduleType));
    } else {
        mMainUi.mUnknownWidget->show();
        mMainUi.mQpixWidget->hide();
        showPicture(mUnknownUi.mImageMainLabel, DevicePicture::UnknownModel);
    }
    mModuleInfo->setConnected(true);
    mDisconnectDetectThread.start();
}

void MainWindow::showNoDevice(const QString &statusText)
{
    setStatusText(statusText);
    mMainUi.mUnknownWidget->show();
    mMainUi.mQpixWidget->hide();
    showPicture(mUnknownUi.mImageMainLabel, DevicePicture::NoDevice);
    mModuleInfo->setConnected(false);
}

void MainWindow::releaseDevice()
{
    // The claim on the Q-PIX is held only while connected, so another program may use it once we are not.
    // An update still running keeps the handle, and its end releases it; a run winding down after it was
    // abandoned only finds the handle closed. A scan in progress owns the handle it opens.
    if (!mReleasePending || mUnit.session().isRunning() || mRepairSession.isRunning()
        || mDiscoverThread.isRunning())
        return;
    mReleasePending = false;
    hidDevice.close();
}

void MainWindow::PostModuleVersion(
    uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    mModuleInfo->setVersions(fx3Major, fx3Minor, fpgaMajor, fpgaMinor);
    reportToUnit([&](UnitReport &report) {
        report.cpuMajor = fx3Major;
        report.cpuMinor = fx3Minor;
        report.fpgaMajor = fpgaMajor;
        report.fpgaMinor = fpgaMinor;
    });
}

void MainWindow::PostModuleType(uint32_t moduleType)
{
    mModuleInfo->setModuleType(moduleType);
    reportToUnit([&](UnitReport &report) { report.productId = quint16(moduleType); });
}

void MainWindow::PostModuleSerial(const QString &sn)
{
    mModuleInfo->setSerial(sn);
    reportToUnit([&](UnitReport &report) {
        report.serialField = sn;
        report.serial = UnitReport::cleanSerial(sn);
    });
}

void MainWindow::reportToUnit(const std::function<void(UnitReport &)> &change)
{
    // The scan tells the window piece by piece; the unit keeps them as one report.
    UnitReport report = mUnit.report();
    change(report);
    mUnit.setReport(report);
}

void MainWindow::mUpdateQpixUI()
{
    QString text;
    const ModuleInfo::Versions versions = mModuleInfo->versions();
    if (mModuleInfo->isConnected()) {
        text += QStringLiteral("CPU Version: ") + versions.cpu + QLatin1String(VersionGap);
        setTextIfChanged(mQpixUi.mUpdateCurrVersionCPULineEdit, versions.cpu);
        text += QStringLiteral("FPGA Version: ") + versions.fpga + QLatin1String(VersionGap);
        setTextIfChanged(mQpixUi.mUpdateCurrVersionFPGALineEdit, versions.fpga);
        // Plain text, through the filter: what the device sent shows, and never acts.
        text += QStringLiteral("Serial Number: ") + displayText(mModuleInfo->serial())
            + QLatin1String(SerialGap);
        mQpixUi.mVersionsLabel->setText(text);
        setTextIfChanged(mQpixUi.mUpdateToVersionCPULineEdit, carriedVersionText(true));
        setTextIfChanged(mQpixUi.mUpdateToVersionFPGALineEdit, carriedVersionText(false));
    }
    mRefreshTimer->start(RefreshIntervalMs);
}

void MainWindow::findDevicePressed()
{
    if (!mDiscoverThread.isRunning() && !mRepairSession.isRunning()) {
        // The scan opens the device afresh; what it finds decides whether we hold it.
        mReleasePending = false;
        mDiscoverThread.start();
    }
}
