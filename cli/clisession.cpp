#include "clisession.h"

#include "connectionstatus.h"
#include "firmwarepolicy.h"
#include "identify.h"
#include "imagecheck.h"
#include "serialnumber.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Progress lines every ten percent keep a log readable.
constexpr int ProgressStep = 10;

QString modelName(uint32_t moduleType)
{
    switch (moduleType) {
    case 0x15AD:
        return QStringLiteral("HDMI");
    case 0x15AE:
        return QStringLiteral("SDI");
    default:
        return QStringLiteral("unknown");
    }
}

bool serialAccepted(const QString &serial)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(K)[0-9][0-9][0-9][0-9][0-9][0-9][0-9]")));
    return pattern.match(serial).hasMatch();
}

} // namespace

CliSession::CliSession(const Options &options, QTextStream &out, QTextStream &err, QObject *parent)
    : QObject(parent)
    , mOptions(options)
    , mOut(out)
    , mErr(err)
{
    mDiscoverThread.setPauseMs(options.scanPauseMs);
    mMonitorThread.setPauseMs(options.monitorPauseMs);
    connect(&mDiscoverThread, &DiscoverThread::PostAppStatusMessage, this,
        [this](const QString &message) { mErr << message << Qt::endl; });
    connect(&mDiscoverThread, &DiscoverThread::PostModuleType, this,
        [this](uint32_t type) { mModuleType = type; });
    connect(&mDiscoverThread, &DiscoverThread::PostModuleVersion, this,
        [this](uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor) {
            mCpuVersion = QStringLiteral("%1.%2").arg(cpuMajor).arg(cpuMinor);
            mFpgaVersion = QStringLiteral("%1.%2").arg(fpgaMajor).arg(fpgaMinor);
            mUpdateThread.setLegacyErase(isLegacyCpuFirmware(cpuMajor, cpuMinor));
        });
    connect(&mDiscoverThread, &DiscoverThread::PostModuleSerial, this,
        [this](const QString &sn) { mSerial = sn; });
    connect(&mDiscoverThread, &DiscoverThread::PostConnectionStatus, this, &CliSession::onConnectionStatus);
    connect(&mMonitorThread, &DisconnectDetectThread::PostConnectionStatus, this,
        &CliSession::onConnectionStatus);
    connect(&mUpdateThread, &UpdateFPGAThread::PostUpdateProgressAmount, this, &CliSession::onProgress);
    connect(&mUpdateThread, &UpdateFPGAThread::PostFPGAUpdateComplete, this, &CliSession::onPhaseComplete);
}

CliSession::~CliSession()
{
    mUpdateThread.stop();
    mDiscoverThread.requestInterruption();
    mMonitorThread.requestInterruption();
    mUpdateThread.wait();
    mDiscoverThread.wait();
    mMonitorThread.wait();
}

bool CliSession::start()
{
    if (mOptions.command == Command::Serial && !serialAccepted(mOptions.serial)) {
        mErr << "The serial number must be K followed by seven digits, for example K1234567." << Qt::endl;
        return false;
    }
    if (mOptions.cpuImage.isEmpty() != mOptions.fpgaImage.isEmpty()) {
        mErr << "Give both --cpu and --fpga, or neither for the built-in images." << Qt::endl;
        return false;
    }
    // Chosen files are judged before the device is touched, so a wrong file never erases anything. Which
    // erase plan applies is known only once the device answers: here a file is refused when no plan takes
    // it, and again after the scan when the device's plan does not.
    bool refused = false;
    for (const auto &image : {qMakePair(mOptions.cpuImage, true), qMakePair(mOptions.fpgaImage, false)}) {
        if (image.first.isEmpty())
            continue;
        const QString problem = imageFileProblem(image.first, image.second, false);
        if (problem.isEmpty() || imageFileProblem(image.first, image.second, true).isEmpty())
            continue;
        mErr << QFileInfo(image.first).fileName() << ": " << problem << Qt::endl;
        refused = true;
    }
    if (refused)
        return false;
    mDiscoverThread.start();
    return true;
}

void CliSession::onConnectionStatus(const QString &message, int code)
{
    Q_UNUSED(message);
    if (code == StatusConnected) {
        onConnected();
        return;
    }
    if (mUpdating) {
        mUpdateThread.stop();
        updateFailed(code == StatusTooMany
                ? QStringLiteral("A second Q-PIX was plugged in during the update, which was stopped. Unplug "
                                 "the other Q-PIX and run the update again.")
                : QStringLiteral("The device went away during the update."));
        return;
    }
    if (code == StatusTimedOut)
        mErr << "The Q-PIX did not answer. Power-cycle it and try again." << Qt::endl;
    else if (code == StatusTooMany)
        mErr << "Only one Q-PIX may be connected at a time." << Qt::endl;
    else
        mErr << "No usable Q-PIX found." << Qt::endl;
    finish(ExitNoDevice);
}

void CliSession::updateFailed(const QString &text)
{
    mUpdating = false;
    mErr << "ERROR: UPDATE OF Q-PIX FAILED! " << text << " Do not unplug your Q-PIX; run the update again."
         << Qt::endl;
    finish(ExitFailed);
}

void CliSession::onConnected()
{
    if (mFinished)
        return;
    if (mModuleType != 0x15AD && mModuleType != 0x15AE) {
        mErr << "Unrecognized Q-PIX model." << Qt::endl;
        finish(ExitNoDevice);
        return;
    }
    switch (mOptions.command) {
    case Command::Info:
        mOut << "model: " << modelName(mModuleType) << " (0x" << QString::number(mModuleType, 16) << ")\n"
             << "cpu: " << mCpuVersion << "\n"
             << "fpga: " << mFpgaVersion << "\n"
             << "serial: " << QString(mSerial).remove(QChar(0)) << Qt::endl;
        finish(ExitOk);
        break;
    case Command::Update:
        startUpdate();
        break;
    case Command::Serial:
        programSerial();
        break;
    }
}

void CliSession::startUpdate()
{
    const bool builtIn = mOptions.cpuImage.isEmpty();
    if (builtIn && !mOptions.force && mCpuVersion == carriedVersionText(true)
        && mFpgaVersion == carriedVersionText(false)) {
        mOut << "The Q-PIX already runs CPU " << mCpuVersion << " and FPGA " << mFpgaVersion
             << "; use --force to update anyway." << Qt::endl;
        finish(ExitOk);
        return;
    }
    if (!builtIn && !chosenImagesFit()) {
        finish(ExitUsage);
        return;
    }
    mUpdateThread.setCpuImagePath(builtIn ? builtInImagePath(true) : mOptions.cpuImage.toUtf8());
    mUpdateThread.setFpgaImagePath(builtIn ? builtInImagePath(false) : mOptions.fpgaImage.toUtf8());
    mUpdating = true;
    mMonitorThread.start();
    mErr << "Updating CPU..." << Qt::endl;
    mUpdateThread.prepareImage(true);
    mUpdateThread.start();
}

bool CliSession::chosenImagesFit()
{
    const bool legacy = mUpdateThread.legacyErase();
    bool fit = true;
    for (const auto &image : {qMakePair(mOptions.cpuImage, true), qMakePair(mOptions.fpgaImage, false)}) {
        const QString problem = imageFileProblem(image.first, image.second, legacy);
        if (problem.isEmpty())
            continue;
        mErr << QFileInfo(image.first).fileName() << ": " << problem << Qt::endl;
        fit = false;
    }
    return fit;
}

void CliSession::onProgress(int progress)
{
    if (!mUpdating)
        return;
    const int step = progress / ProgressStep;
    if (step == mLastProgressStep)
        return;
    mLastProgressStep = step;
    mErr << (mFpgaPhase ? "FPGA " : "CPU ") << step * ProgressStep << "%" << Qt::endl;
}

void CliSession::onPhaseComplete(const QString &phase, ErrorCodes success)
{
    if (!mUpdating)
        return;
    if (success != UpdateSucceeded) {
        mUpdating = false;
        mErr << "ERROR: UPDATE OF " << phase << " FAILED! " << failureText(mUpdateThread.lastFailure())
             << " Do not unplug your Q-PIX; run the update again." << Qt::endl;
        finish(ExitFailed);
        return;
    }
    if (!mFpgaPhase) {
        mFpgaPhase = true;
        mLastProgressStep = -1;
        mErr << "CPU Update Complete!" << Qt::endl << "Updating FPGA..." << Qt::endl;
        // The CPU run may still be returning; the second phase must not be lost.
        mUpdateThread.wait();
        mUpdateThread.prepareImage(false);
        mUpdateThread.start();
        return;
    }
    // Proven only while the Q-PIX that was written is still the one device there.
    const DeviceIdentity identity = identifyDevice(IdentifyVariant::Monitor);
    if (!identity.found) {
        mUpdateThread.stop();
        updateFailed(identity.value == IdentifyTooMany
                ? QStringLiteral(
                    "A second Q-PIX was plugged in during the update. Unplug the other Q-PIX and "
                    "run the update again.")
                : QStringLiteral("The device went away during the update."));
        return;
    }
    mUpdating = false;
    mOut << "Update Successful! Power-cycle the Q-PIX before using it; the update takes effect only then."
         << Qt::endl;
    finish(ExitOk);
}

void CliSession::programSerial()
{
    const QByteArray serial = "00" + mOptions.serial.toLatin1();
    SerialNumberResult outcome = SerialNumberResult::Stored;
    mUpdateThread.setSerialNumber(serial, &outcome);
    switch (outcome) {
    case SerialNumberResult::Stored:
        mOut << "Serial number " << serial << " stored; it shows after the next scan." << Qt::endl;
        finish(ExitOk);
        return;
    case SerialNumberResult::Refused:
        mErr << "The Q-PIX refused the serial number." << Qt::endl;
        break;
    case SerialNumberResult::NoAnswer:
        mErr << "The Q-PIX did not answer the serial number command." << Qt::endl;
        break;
    default:
        mErr << "The serial number could not be sent to the Q-PIX." << Qt::endl;
        break;
    }
    finish(ExitFailed);
}

void CliSession::finish(int exitCode)
{
    if (mFinished)
        return;
    mFinished = true;
    emit finished(exitCode);
}
