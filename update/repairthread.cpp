#include "repairthread.h"

#include "bootload.h"
#include "commands.h"
#include "currentreport.h"
#include "firmwarepolicy.h"
#include "fx3bootloader.h"
#include "identify.h"
#include "repairfailure.h"
#include "updatelog.h"
#include "usbport.h"
#include "winhid.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace {

// Short enough that a stop is honoured at once.
constexpr qint64 PollSliceMs = 20;

} // namespace

RepairThread::RepairThread(QObject *parent)
    : QThread(parent)
    , mImagePath(builtInImagePath(true))
{
    qRegisterMetaType<UnitReport>("UnitReport");
}

RepairThread::~RepairThread()
{
    // The thread must have left run() before the members it uses are destroyed, so the stop is
    // requested first and wait() then blocks until the pass has ended.
    stop();
    wait();
}

void RepairThread::stop()
{
    mPosts.stop();
}

template<typename Emit>
bool RepairThread::post(Emit signal)
{
    return mPosts.post(signal);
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
    // Nothing of ours may be on the bus beside it: what the firmware brings up must be new.
    if (!hidDevice.enumerate().isEmpty()) {
        fail(int(RepairFailure::OtherDevice));
        return;
    }
    const QString path = loaders.first().path;
    if (!post([&] { emit bootLoaderFound(path); }) || !load(path))
        return;
    WinHID::DeviceInfo qpix;
    if (waitForQpix(path, &qpix))
        connectQpix(path, qpix);
}

bool RepairThread::load(const QString &path)
{
    QString detail;
    const RepairFailure cause = loadIntoBootLoader(
        path, mImagePath, [this] { return isInterruptionRequested(); },
        [this](int percent) { post([&] { emit loadProgress(percent); }); }, &detail);
    if (cause == RepairFailure::None)
        return post([&] { emit firmwareStarted(); });
    if (cause != RepairFailure::Stopped)
        fail(int(cause), detail);
    return false;
}

bool RepairThread::judgeAppeared(const QString &port, const QVector<WinHID::DeviceInfo> &devices)
{
    // Only what comes up where the boot loader was is the device that was started; anything on another
    // port, or on one that cannot be told, is left alone.
    for (const WinHID::DeviceInfo &device : devices) {
        const QString at = UsbPort::ofHidPath(device.path);
        if (at != port) {
            fail(int(RepairFailure::OtherPort),
                QStringLiteral("Product id 0x%1 appeared at %2, the repaired device is at %3.")
                    .arg(device.productId, 4, 16, QLatin1Char('0'))
                    .arg(at.isEmpty() ? QStringLiteral("a USB port that cannot be told") : at, port));
            return false;
        }
    }
    if (devices.size() > 1) {
        fail(int(RepairFailure::SeveralAppeared));
        return false;
    }
    const quint16 productId = devices.first().productId;
    if (productId != ModuleTypeHdmi && productId != ModuleTypeSdi) {
        fail(int(RepairFailure::ForeignDevice),
            QStringLiteral("product id 0x%1").arg(productId, 4, 16, QLatin1Char('0')));
        return false;
    }
    return true;
}

bool RepairThread::waitForQpix(const QString &port, WinHID::DeviceInfo *qpix)
{
    const QDeadlineTimer deadline(std::max(mAppearTimeoutMs.load(), 0));
    for (;;) {
        if (isInterruptionRequested())
            return false;
        const QVector<WinHID::DeviceInfo> devices = hidDevice.describe();
        if (!devices.isEmpty()) {
            if (!judgeAppeared(port, devices))
                return false;
            *qpix = devices.first();
            return true;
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

void RepairThread::connectQpix(const QString &port, const WinHID::DeviceInfo &qpix)
{
    // The very node that was judged, and judged again once claimed: a node name may pass to another
    // device that comes and goes meanwhile.
    QString detail;
    switch (openUnit(hidDevice, qpix.path, qpix.productId, &detail)) {
    case ProbeFailure::None:
        break;
    case ProbeFailure::PermissionDenied:
        fail(int(RepairFailure::PermissionDenied), detail);
        return;
    case ProbeFailure::InUse:
        fail(int(RepairFailure::InUse), detail);
        return;
    default:
        fail(int(RepairFailure::NoAnswer), detail);
        return;
    }
    if (UsbPort::ofHidPath(qpix.path) != port) {
        hidDevice.close();
        fail(int(RepairFailure::OtherPort), QStringLiteral("%1 is no longer at %2.").arg(qpix.path, port));
        return;
    }
    // As a scan does: FU mode asked for, then the status that carries the versions and the serial number.
    UnitReport report;
    const auto stopped = [this] { return isInterruptionRequested(); };
    const ProbeFailure answer = readUnitStatus(processChannel(), qpix.productId, true, stopped, &report);
    if (isInterruptionRequested())
        return;
    if (answer != ProbeFailure::None) {
        fail(int(RepairFailure::NoAnswer));
        return;
    }
    post([&] { emit qpixReady(report); });
}
