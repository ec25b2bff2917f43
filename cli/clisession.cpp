#include "clisession.h"

#include "connectionstatus.h"
#include "firmwarepolicy.h"
#include "identify.h"
#include "imagecheck.h"
#include "serialnumber.h"

#include <QCoreApplication>

#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>

namespace {

// Progress lines every ten percent keep a log readable.
constexpr int ProgressStep = 10;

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
    connect(&mSession, &UpdateSession::progress, this, &CliSession::onProgress);
    connect(&mSession, &UpdateSession::phaseComplete, this, &CliSession::onPhaseComplete);
    connect(&mSession, &UpdateSession::finished, this, &CliSession::onUpdateFinished);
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
    if (mSession.isRunning()) {
        mSession.deviceLost(code == StatusTooMany ? UpdateFailure::SecondDevice : UpdateFailure::DeviceLost);
        return;
    }
    if (mFinished)
        return;
    if (code == StatusTimedOut)
        mErr << "The Q-PIX did not answer. Power-cycle it and try again." << Qt::endl;
    else if (code == StatusTooMany)
        mErr << "Only one Q-PIX may be connected at a time." << Qt::endl;
    else
        mErr << "No usable Q-PIX found." << Qt::endl;
    finish(ExitNoDevice);
}

void CliSession::onConnected()
{
    if (mFinished)
        return;
    if (mModuleType != ModuleTypeHdmi && mModuleType != ModuleTypeSdi) {
        mErr << "Unrecognized Q-PIX model." << Qt::endl;
        finish(ExitNoDevice);
        return;
    }
    // Watched from the moment it is known, as the window does.
    mMonitorThread.start();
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
    UpdateSession::Context context;
    context.frontEnd = QStringLiteral("cli");
    context.programVersion = QCoreApplication::applicationVersion();
    context.model = modelName(mModuleType);
    context.serial = QString(mSerial).remove(QChar(0));
    context.cpuVersion = mCpuVersion;
    context.fpgaVersion = mFpgaVersion;
    mSession.setContext(context);
    mErr << "Updating CPU..." << Qt::endl;
    mSession.start(builtIn ? builtInImagePath(true) : mOptions.cpuImage.toUtf8(),
        builtIn ? builtInImagePath(false) : mOptions.fpgaImage.toUtf8());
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
    const int step = progress / ProgressStep;
    if (step == mLastProgressStep)
        return;
    mLastProgressStep = step;
    mErr << (mSession.phase() == UpdateSession::FpgaPhase ? "FPGA " : "CPU ") << step * ProgressStep << "%"
         << Qt::endl;
}

void CliSession::onPhaseComplete(const QString &phase, ErrorCodes success)
{
    if (success != UpdateSucceeded) {
        mErr << "ERROR: UPDATE OF " << phase << " FAILED! " << failureText(mSession.lastFailure())
             << " Do not unplug your Q-PIX; run the update again." << Qt::endl;
        return;
    }
    if (mSession.phase() == UpdateSession::FpgaPhase) {
        mLastProgressStep = -1;
        mErr << "CPU Update Complete!" << Qt::endl << "Updating FPGA..." << Qt::endl;
        return;
    }
    mOut << "Update Successful! Power-cycle the Q-PIX before using it; the update takes effect only then."
         << Qt::endl;
}

void CliSession::onUpdateFinished(UpdateSession::Result result)
{
    finish(result == UpdateSession::Result::Succeeded ? ExitOk : ExitFailed);
}

void CliSession::interrupt(int signalNumber)
{
    const int exitCode = 128 + signalNumber;
    if (!mSession.isRunning()) {
        // Nothing is being written: the scan ends here.
        mErr << "Interrupted." << Qt::endl;
        finish(exitCode);
        return;
    }
    if (signalNumber == SIGINT
        && (!mFirstInterrupt.isValid() || mFirstInterrupt.hasExpired(SecondInterruptMs))) {
        mFirstInterrupt.start();
        mErr << "\nAn update is being written to the Q-PIX. Stopping now leaves the Q-PIX without working "
                "firmware until the update is run again.\nPress Ctrl-C again within 10 seconds to stop it "
                "anyway; otherwise the update goes on."
             << Qt::endl;
        return;
    }
    const bool fpga = mSession.phase() == UpdateSession::FpgaPhase;
    finish(exitCode);
    mSession.stop();
    mErr << "\nUpdate stopped. "
         << (fpga ? "The CPU firmware was written; the FPGA firmware is incomplete, "
                  : "The CPU firmware is incomplete, ")
         << "so the Q-PIX has no working firmware now. Keep it plugged in and run the update again "
            "(qpix-cli update --force)."
         << Qt::endl;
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
