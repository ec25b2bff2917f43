#include "mainwindow.h"

#include "carriedfirmware.h"
#include "moduleinfo.h"

#include <QTimer>

namespace {
// Six blanks after each version and one after the serial number keep the captions apart.
const char *const VersionGap = "      ";
const char *const SerialGap = " ";

QString carriedVersion(uint32_t major, uint32_t minor)
{
    return QStringLiteral("%1.%2").arg(major).arg(minor);
}
} // namespace

void MainWindow::PostAppStatusMessage(const QString &message)
{
    mMainUi.appStatusLabel->setText(message);
}

void MainWindow::PostConnectionStatus(const QString &, int) { }

void MainWindow::PostModuleVersion(
    uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    mModuleInfo->setVersions(fx3Major, fx3Minor, fpgaMajor, fpgaMinor);
}

void MainWindow::PostModuleType(uint32_t moduleType)
{
    mModuleInfo->setModuleType(moduleType);
}

void MainWindow::PostModuleSerial(const QString &sn)
{
    mModuleInfo->setSerial(sn);
}

void MainWindow::mUpdateQpixUI()
{
    QString text;
    const ModuleInfo::Versions versions = mModuleInfo->versions();
    if (mModuleInfo->isConnected()) {
        text += QStringLiteral("CPU Version: ") + versions.cpu + QLatin1String(VersionGap);
        mQpixUi.mUpdateCurrVersionCPULineEdit->setText(versions.cpu);
        text += QStringLiteral("FPGA Version: ") + versions.fpga + QLatin1String(VersionGap);
        mQpixUi.mUpdateCurrVersionFPGALineEdit->setText(versions.fpga);
        text += QStringLiteral("Serial Number: ") + mModuleInfo->serial() + QLatin1String(SerialGap);
        mQpixUi.mVersionsLabel->setText(text);
        mQpixUi.mUpdateToVersionCPULineEdit->setText(
            carriedVersion(CarriedFirmware::CpuMajor, CarriedFirmware::CpuMinor));
        mQpixUi.mUpdateToVersionFPGALineEdit->setText(
            carriedVersion(CarriedFirmware::FpgaMajor, CarriedFirmware::FpgaMinor));
    }
    mRefreshTimer->start(RefreshIntervalMs);
}

void MainWindow::findDevicePressed()
{
    if (!mDiscoverThread.isRunning())
        mDiscoverThread.start();
}
