#include "updatefpgathread.h"

#include "commands.h"
#include "flashprogrammer.h"
#include "identify.h"
#include "imagecheck.h"
#include "imageheader.h"
#include "imageloader.h"
#include "pacing.h"
#include "sharedimages.h"
#include "updatelog.h"
#include "winhid.h"

#include <QMetaMethod>

#include <algorithm>

namespace {

QString phaseName(uint32_t kind)
{
    return kind == ImageKindCpu ? QStringLiteral("CPU") : QStringLiteral("FPGA");
}

bool isImageKind(uint32_t kind)
{
    return kind == ImageKindCpu || kind == ImageKindFpga;
}

} // namespace

UpdateFPGAThread::UpdateFPGAThread(QObject *parent)
    : QThread(parent)
{
    qRegisterMetaType<QVector<int>>("QVector<int>");
}

UpdateFPGAThread::~UpdateFPGAThread()
{
    stop();
    wait();
}

void UpdateFPGAThread::setCpuImagePath(const QByteArray &path)
{
    cpuImagePath = path;
}

void UpdateFPGAThread::setFpgaImagePath(const QByteArray &path)
{
    fpgaImagePath = path;
}

bool UpdateFPGAThread::prepareImage(bool cpu)
{
    // The running phase reads the buffer and the record; leave both alone.
    if (isRunning()) {
        qCDebug(lcUpdate, "Cannot stage an image while an update runs\n\r");
        return false;
    }
    imageKind = int(cpu ? ImageKindCpu : ImageKindFpga);
    if (loadImage(cpu))
        return true;
    // Whatever was staged before must not be flashed in place of the image asked for.
    mHeader = ImageHeaderRecord();
    mImage.clear();
    return false;
}

void UpdateFPGAThread::setChannel(DeviceChannel channel, const QString &devicePath)
{
    mChannel = channel;
    mDevicePath = devicePath;
}

bool UpdateFPGAThread::loadImage(bool cpu)
{
    const QByteArray &path = cpu ? cpuImagePath : fpgaImagePath;
    mStagingProblem.clear();
    const int staged = mSharedImages
        ? mSharedImages->stage(path, uint32_t(imageKind), &mImage, &mHeader, &mStagingProblem)
        : stageImageFile(path, uint32_t(imageKind), &mImage, &mHeader, &mStagingProblem);
    if (staged != 0) {
        qCDebug(lcUpdate, "Failed to open file %s\n\r", path.constData());
        return false;
    }
    mStagingProblem = imageProblem(mImage, cpu, mLegacyErase);
    if (!mStagingProblem.isEmpty()) {
        qCDebug(lcUpdate, "Refused image %s: %s\n\r", path.constData(), qUtf8Printable(mStagingProblem));
        return false;
    }
    return true;
}

void UpdateFPGAThread::setLegacyErase(bool legacy)
{
    mLegacyErase = legacy;
}

void UpdateFPGAThread::stop()
{
    mPosts.stop();
}

void UpdateFPGAThread::complete(uint32_t kind, UpdateFailure failure)
{
    mLastFailure = failure;
    // Whoever judges this report learns whether the device is still the one that was written, without
    // enumerating on its own thread.
    if (!mDevicePath.isEmpty()) {
        mIdentityAtReport = stillListed() ? -1 : int(IdentifyNoDevice);
    } else {
        const DeviceIdentity identity = identifyDevice(IdentifyVariant::Monitor);
        mIdentityAtReport = identity.found ? -1 : identity.value;
    }
    mPosts.post([&] {
        // Every page's progress arrives before the phase's end.
        if (!mProgressBatch.isEmpty())
            emit PostUpdateProgressBatch(mProgressBatch);
        emit PostFPGAUpdateComplete(
            phaseName(kind), failure == UpdateFailure::None ? UpdateSucceeded : UpdateFailed);
    });
    mProgressBatch.clear();
}

void UpdateFPGAThread::reportProgress(int progress)
{
    mProgressBatch.append(progress);
    const auto now = std::chrono::steady_clock::now();
    const bool due
        = !mLastProgressBatch || now - *mLastProgressBatch >= std::chrono::milliseconds(ProgressBatchMs);
    // Batches alone need the gate only when one is due.
    if (mProgressPerPage || due) {
        mPosts.post([&] {
            if (mProgressPerPage)
                emit PostUpdateProgressAmount(progress);
            if (due)
                emit PostUpdateProgressBatch(mProgressBatch);
        });
    }
    if (due) {
        mProgressBatch.clear();
        mLastProgressBatch = now;
    }
}

bool UpdateFPGAThread::stillListed() const
{
    const QVector<WinHID::DeviceInfo> devices = mChannel.device->describe();
    return std::any_of(devices.cbegin(), devices.cend(),
        [this](const WinHID::DeviceInfo &device) { return device.path == mDevicePath; });
}

void UpdateFPGAThread::run()
{
    mEraseStarted = false;
    // A stopped run may have left pages unsent.
    mProgressBatch.clear();
    mLastProgressBatch.reset();
    const ImageHeaderRecord staged = mHeader;
    const uint32_t kind = staged.kind;
    const uint32_t requested = uint32_t(imageKind);
    if (isImageKind(requested) && kind != requested) {
        qCDebug(lcUpdate, "No %s image staged\n\r", qUtf8Printable(phaseName(requested)));
        complete(requested, UpdateFailure::InvalidImage);
        return;
    }
    if (!isImageKind(kind))
        return;
    // The erase plan may have changed since staging; nothing is sent for an image that does not fit it.
    const QString problem = imageBoundsProblem(kind == ImageKindCpu, staged.length, mLegacyErase);
    if (!problem.isEmpty()) {
        qCDebug(lcUpdate, "Refused image: %s\n\r", qUtf8Printable(problem));
        complete(kind, UpdateFailure::InvalidImage);
        return;
    }

    // Receivers are connected while no run is going.
    mProgressPerPage
        = isSignalConnected(QMetaMethod::fromSignal(&UpdateFPGAThread::PostUpdateProgressAmount));
    requestPreciseSleeps();
    // A run stopped between a request and its answer left that answer queued.
    mChannel.device->discardPendingInput();
    FlashProgrammer programmer(
        [this](int progress) { reportProgress(progress); }, [this] { return isInterruptionRequested(); });
    programmer.setChannel(mChannel);
    programmer.setLegacyErase(mLegacyErase);

    if (kind == ImageKindCpu) {
        WaitResult entered = WaitResult::Passed;
        if (enterFUMode(mChannel, &entered) != 0) {
            qCDebug(lcUpdate, "Could not enter firmware update mode \n\r");
            // Outside FU mode the device would ignore every page: nothing is erased or sent.
            complete(kind, failureOf(entered, UpdateFailure::FUModeRefused));
            return;
        }
        if (isInterruptionRequested())
            return;
        qCDebug(lcUpdate, "\nProgramming CPU image\n\r");
    } else {
        // FU mode was entered at discovery and in the CPU phase.
        qCDebug(lcUpdate, "\nProgramming FPGA image\n\r");
    }

    // Set before the last look at a stop: whoever stopped the run and then finds it unset knows that this
    // run erases nothing.
    mEraseStarted = true;
    if (isInterruptionRequested())
        return;
    if (mBeforeErase)
        mBeforeErase();
    const FlashProgrammer::Outcome outcome
        = programmer.flash(staged, reinterpret_cast<const uint8_t *>(mImage.constData()));
    if (outcome.succeeded()) {
        qCDebug(lcUpdate, "Done");
        complete(kind, UpdateFailure::None);
    } else {
        complete(kind, outcome.failure != UpdateFailure::None ? outcome.failure : UpdateFailure::PageRefused);
    }
}
