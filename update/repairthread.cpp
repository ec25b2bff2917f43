#include "repairthread.h"

#include "commands.h"
#include "currentreport.h"
#include "firmwarepolicy.h"
#include "fx3bootloader.h"
#include "identify.h"
#include "repairfailure.h"
#include "updatelog.h"
#include "winhid.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>

namespace {

// Short enough that a stop is honoured at once.
constexpr qint64 PollSliceMs = 20;

// Far above any CPU image the flash's CPU area takes; nothing bigger is read.
constexpr qint64 MaxCpuImageBytes = 1024 * 1024;

} // namespace

RepairThread::RepairThread(QObject *parent)
    : QThread(parent)
    , mImagePath(builtInImagePath(true))
{ }

RepairThread::~RepairThread()
{
    stop();
    wait();
}

void RepairThread::stop()
{
    std::lock_guard<std::recursive_mutex> lock(mPostMutex);
    requestInterruption();
}

template<typename Emit>
bool RepairThread::post(Emit signal)
{
    std::lock_guard<std::recursive_mutex> lock(mPostMutex);
    if (isInterruptionRequested())
        return false;
    signal();
    return true;
}

void RepairThread::fail(int cause, const QString &detail)
{
    qCDebug(lcUpdate, "repair: %s %s", qUtf8Printable(repairFailureWord(RepairFailure(cause))),
        qUtf8Printable(detail));
    post([&] { emit failed(cause, detail); });
}

void RepairThread::run()
{
    const QVector<Fx3BootLoader::Device> loaders = Fx3BootLoader::find();
    if (loaders.isEmpty()) {
        fail(int(RepairFailure::NoBootLoader));
        return;
    }
    if (loaders.size() > 1) {
        fail(int(RepairFailure::SeveralBootLoaders));
        return;
    }
    // The Q-PIX the firmware brings up is told apart only by being the one device of ours on the bus.
    if (!hidDevice.enumerate().isEmpty()) {
        fail(int(RepairFailure::OtherDevice));
        return;
    }
    const QString path = loaders.first().path;
    if (!post([&] { emit bootLoaderFound(path); }) || !load(path))
        return;
    uint32_t moduleType = 0;
    if (waitForQpix(&moduleType))
        connectQpix(moduleType);
}

bool RepairThread::load(const QString &path)
{
    QFile file(QString::fromUtf8(mImagePath));
    QByteArray image;
    if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCpuImageBytes)
        image = file.readAll();
    if (image.isEmpty()) {
        fail(int(RepairFailure::InvalidImage), QString::fromUtf8(mImagePath));
        return false;
    }
    int lastPercent = -1;
    const Fx3BootLoader::Outcome outcome = Fx3BootLoader::load(
        path, image, [this] { return isInterruptionRequested(); },
        [&](qint64 loaded, qint64 total) {
            const int percent = total > 0 ? int(loaded * 100 / total) : 100;
            if (percent != lastPercent) {
                lastPercent = percent;
                post([&] { emit loadProgress(percent); });
            }
        });
    switch (outcome.failure) {
    case Fx3BootLoader::Failure::None:
        return post([&] { emit firmwareStarted(); });
    case Fx3BootLoader::Failure::Stopped:
        return false;
    case Fx3BootLoader::Failure::PermissionDenied:
        fail(int(RepairFailure::PermissionDenied), outcome.node);
        return false;
    case Fx3BootLoader::Failure::NotFound:
    case Fx3BootLoader::Failure::DeviceLost:
        fail(int(RepairFailure::DeviceLost), outcome.message);
        return false;
    case Fx3BootLoader::Failure::InvalidImage:
        fail(int(RepairFailure::InvalidImage), outcome.message);
        return false;
    case Fx3BootLoader::Failure::OpenFailed:
    case Fx3BootLoader::Failure::TransferFailed:
        break;
    }
    fail(int(RepairFailure::LoadRefused), outcome.message);
    return false;
}

bool RepairThread::waitForQpix(uint32_t *moduleType)
{
    const QDeadlineTimer deadline(std::max(mAppearTimeoutMs.load(), 0));
    for (;;) {
        if (isInterruptionRequested())
            return false;
        const DeviceIdentity identity = identifyDevice(IdentifyVariant::Monitor);
        if (identity.found) {
            *moduleType = uint32_t(identity.value);
            return true;
        }
        if (identity.value == IdentifyTooMany) {
            fail(int(RepairFailure::SeveralAppeared));
            return false;
        }
        if (identity.value != IdentifyNoDevice) {
            const QVector<WinHID::DeviceInfo> devices = hidDevice.describe();
            fail(int(RepairFailure::ForeignDevice),
                devices.isEmpty() ? QString()
                                  : QStringLiteral("product id 0x%1")
                                        .arg(devices.first().productId, 4, 16, QLatin1Char('0')));
            return false;
        }
        if (deadline.hasExpired()) {
            fail(int(RepairFailure::NothingAppeared));
            return false;
        }
        const QDeadlineTimer pause(std::min<qint64>(AppearPollMs, deadline.remainingTime()));
        while (!pause.hasExpired() && !isInterruptionRequested())
            QThread::msleep(static_cast<unsigned long>(std::min(pause.remainingTime(), PollSliceMs)));
    }
}

void RepairThread::connectQpix(uint32_t moduleType)
{
    if (hidDevice.open(WinHID::VendorId, quint16(moduleType)) != 0) {
        switch (hidDevice.lastOpenFailure()) {
        case WinHID::OpenFailure::PermissionDenied:
            fail(int(RepairFailure::PermissionDenied), hidDevice.lastOpenPath());
            return;
        case WinHID::OpenFailure::InUse:
            fail(int(RepairFailure::InUse), hidDevice.lastOpenHolder());
            return;
        default:
            break;
        }
        fail(int(RepairFailure::NoAnswer), hidDevice.lastOpenError());
        return;
    }
    if (isInterruptionRequested())
        return;
    // As a scan does: FU mode asked for, then the status that carries the versions and the serial number.
    enterFUMode(processChannel());
    CurrentReport status;
    bool answered = false;
    {
        auto lock = hidDevice.exclusive();
        answered = readCurrentReport(processChannel(), ReportReadBudget) == 0;
        status = currentReport;
    }
    if (isInterruptionRequested())
        return;
    if (!answered) {
        fail(int(RepairFailure::NoAnswer));
        return;
    }
    const QByteArray serialBytes = status.serialNumber();
    const QString serial = QString::fromUtf8(serialBytes.constData(), serialBytes.size()).remove(QChar(0));
    post([&] {
        emit qpixReady(
            moduleType, status.fx3Major(), status.fx3Minor(), status.fpgaMajor(), status.fpgaMinor(), serial);
    });
}
