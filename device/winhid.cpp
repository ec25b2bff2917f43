#include "winhid.h"

#include "devicelog.h"

#include <QFile>
#include <QThread>

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

WinHID hidDevice;

namespace {

// The calling thread's QThread; a thread's QThread outlives its code.
thread_local const QThread *tThread = nullptr;

// Asked before every report: the category itself, without the guarded lookup of lcDeviceReport().
const QLoggingCategory *const gReportCategory = &lcDeviceReport();
const QLoggingCategory &reportTrace()
{
    return *gReportCategory;
}

// A thread asked to stop gets no further device traffic, so every wait it is in ends at once.
bool stopRequested()
{
    return stopRequestedOnThisThread();
}

// hidraw's open(2) of the node fails with EACCES (EPERM under some security modules); hidapi versions that
// lose errno on the way out still name the reason in their error text.
bool isPermissionRefusal(int openErrno, const QString &error)
{
    return openErrno == EACCES || openErrno == EPERM
        || error.contains(QLatin1String("Permission denied"), Qt::CaseInsensitive);
}

// The node hid_open would have opened: the first listed interface of the device.
QString firstPath(quint16 vendorId, quint16 productId)
{
    QString path;
    hid_device_info *devices = hid_enumerate(vendorId, productId);
    for (hid_device_info *info = devices; info; info = info->next) {
        if (info->vendor_id == vendorId && info->product_id == productId && info->path) {
            path = QString::fromLocal8Bit(info->path);
            break;
        }
    }
    hid_free_enumeration(devices);
    return path;
}

WinHID::OpenFailure openFailure(UnitClaim::Failure failure)
{
    switch (failure) {
    case UnitClaim::Failure::None:
        return WinHID::OpenFailure::None;
    case UnitClaim::Failure::PermissionDenied:
        return WinHID::OpenFailure::PermissionDenied;
    case UnitClaim::Failure::InUse:
        return WinHID::OpenFailure::InUse;
    case UnitClaim::Failure::Other:
        break;
    }
    return WinHID::OpenFailure::Other;
}

} // namespace

bool stopRequestedOnThisThread()
{
    if (!tThread)
        tThread = QThread::currentThread();
    return tThread && tThread->isInterruptionRequested();
}

void WinHID::Exclusive::lock(const WinHID &device)
{
    device.mMutex.lock();
    device.mOwner.store(&tThreadMark, std::memory_order_relaxed);
    mHeld = &device;
}

void WinHID::Exclusive::unlock()
{
    mHeld->mOwner.store(nullptr, std::memory_order_relaxed);
    mHeld->mMutex.unlock();
}

WinHID::WinHID() = default;

WinHID::~WinHID()
{
    close();
}

QString WinHID::deviceEntry(quint16 vendorId, quint16 productId)
{
    return QStringLiteral("{#vid_%1 &pid_%2}").arg(vendorId, 0, 16).arg(productId, 0, 16);
}

QStringList WinHID::enumerate()
{
    const Exclusive lock(*this);
    QStringList entries;
    hid_device_info *devices = hid_enumerate(VendorId, 0);
    for (hid_device_info *info = devices; info; info = info->next) {
        if (info->vendor_id != VendorId)
            continue;
        const QString entry = deviceEntry(info->vendor_id, info->product_id);
        qCDebug(lcDevice, "%s", qPrintable(entry));
        entries.append(entry);
    }
    hid_free_enumeration(devices);
    return entries;
}

int WinHID::open(quint16 vendorId, quint16 productId)
{
    const Exclusive lock(*this);
    beginOpen();
    // The node hid_open would open. It is claimed before hidapi opens it, so a device another program
    // holds gets not a single report from us.
    const QString path = firstPath(vendorId, productId);
    if (path.isEmpty()) {
        mLastOpenFailure = OpenFailure::Other;
        mLastOpenError = QStringLiteral("no longer listed");
        qCDebug(lcDevice, "open %04x:%04x failed: no longer listed", vendorId, productId);
        return -1;
    }
    return openNode(path, vendorId, productId);
}

int WinHID::openPath(const QString &path)
{
    const Exclusive lock(*this);
    beginOpen();
    return openNode(path, VendorId, 0);
}

void WinHID::beginOpen()
{
    // A handle from an earlier scan is stale: close it rather than leak it, and let go of its claim.
    close();
    mLastOpenPath.clear();
    mLastOpenError.clear();
    mLastOpenHolder.clear();
}

int WinHID::openNode(const QString &path, quint16 vendorId, quint16 productId)
{
    if (!mClaim.claim(path)) {
        mLastOpenFailure = openFailure(mClaim.failure());
        mLastOpenHolder = mClaim.holder();
        mLastOpenError = mLastOpenFailure == OpenFailure::InUse ? QStringLiteral("in use by another program")
                                                                : mClaim.errorString();
        mLastOpenPath = path;
        qCDebug(lcDevice, "open %04x:%04x failed: %s (%s)", vendorId, productId,
            qUtf8Printable(mLastOpenError), qUtf8Printable(path));
        return -1;
    }
    // A stale errno must not pass for the reason of this open.
    errno = 0;
    mHandle = hid_open_path(QFile::encodeName(path).constData());
    const int openErrno = errno;
    if (mHandle) {
        mLastOpenFailure = OpenFailure::None;
        qCDebug(lcDevice, "open %04x:%04x ok", vendorId, productId);
        return 0;
    }
    mClaim.release();
    const wchar_t *error = hid_error(nullptr);
    mLastOpenError = error ? QString::fromWCharArray(error) : QString();
    mLastOpenFailure
        = isPermissionRefusal(openErrno, mLastOpenError) ? OpenFailure::PermissionDenied : OpenFailure::Other;
    mLastOpenPath = path;
    qCDebug(lcDevice, "open %04x:%04x failed: %s (errno %d, %s)", vendorId, productId,
        qUtf8Printable(mLastOpenError), openErrno, qUtf8Printable(mLastOpenPath));
    return -1;
}

WinHID::OpenFailure WinHID::lastOpenFailure() const
{
    const Exclusive lock(*this);
    return mLastOpenFailure;
}

QString WinHID::lastOpenPath() const
{
    const Exclusive lock(*this);
    return mLastOpenPath;
}

QString WinHID::lastOpenError() const
{
    const Exclusive lock(*this);
    return mLastOpenError;
}

QString WinHID::lastOpenHolder() const
{
    const Exclusive lock(*this);
    return mLastOpenHolder;
}

QVector<WinHID::DeviceInfo> WinHID::describe()
{
    const Exclusive lock(*this);
    QVector<DeviceInfo> devices;
    hid_device_info *list = hid_enumerate(VendorId, 0);
    for (hid_device_info *info = list; info; info = info->next) {
        if (info->vendor_id != VendorId)
            continue;
        DeviceInfo device;
        device.path = QString::fromLocal8Bit(info->path ? info->path : "");
        device.productId = info->product_id;
        device.product = info->product_string ? QString::fromWCharArray(info->product_string) : QString();
        device.interfaceNumber = info->interface_number;
        devices.append(device);
    }
    hid_free_enumeration(list);
    return devices;
}

int WinHID::write(quint8 reportId, const quint8 *data, quint8 length)
{
    const Exclusive lock(*this);
    if (!mHandle || stopRequested())
        return -1;
    // Always the full report: some backends pad a short one and report 65, hidraw reports what it was given.
    std::array<quint8, ReportSize + 1> buffer;
    buffer[0] = reportId;
    if (length >= ReportSize) {
        std::memcpy(buffer.data() + 1, data, ReportSize);
    } else {
        std::memset(buffer.data() + 1, 0, ReportSize);
        std::memcpy(buffer.data() + 1, data, length);
    }
    const int result = hid_write(mHandle, buffer.data(), buffer.size());
    qCDebug(reportTrace, "out %d %s", result,
        QByteArray(reinterpret_cast<const char *>(buffer.data() + 1), ReportSize).toHex().constData());
    return result;
}

int WinHID::read(quint8 reportId, quint8 *dest, quint8 length)
{
    Q_UNUSED(reportId);
    const Exclusive lock(*this);
    if (!mHandle || stopRequested())
        return -1;
    std::array<quint8, ReportSize + 1> buffer;
    const int count = std::min<int>(length, ReportSize);
    const int n = hid_read_timeout(mHandle, buffer.data(), size_t(count) + 1, mReadTimeoutMs);
    qCDebug(reportTrace, "in %d %s", n,
        n > 0 ? QByteArray(reinterpret_cast<const char *>(buffer.data()), std::min(n, count))
                    .toHex()
                    .constData()
              : "");
    if (n >= ReportSize && count == ReportSize)
        std::memcpy(dest, buffer.data(), ReportSize);
    else if (n > 0)
        std::memcpy(dest, buffer.data(), size_t(std::min(n, count)));
    return n;
}

int WinHID::discardPendingInput()
{
    // hidraw queues at most this many reports per open handle.
    constexpr int MaxQueuedReports = 64;
    const Exclusive lock(*this);
    if (!mHandle)
        return -1;
    std::array<quint8, ReportSize + 1> buffer {};
    for (int discarded = 0; discarded < MaxQueuedReports; ++discarded) {
        const int n = hid_read_timeout(mHandle, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return n < 0 ? -1 : discarded;
        qCDebug(lcDeviceReport, "in %d %s (discarded)", n,
            QByteArray(reinterpret_cast<const char *>(buffer.data()), std::min(n, ReportSize))
                .toHex()
                .constData());
    }
    return MaxQueuedReports;
}

void WinHID::close()
{
    const Exclusive lock(*this);
    if (mHandle) {
        hid_close(mHandle);
        mHandle = nullptr;
    }
    mClaim.release();
}

bool WinHID::isOpen() const
{
    const Exclusive lock(*this);
    return mHandle != nullptr;
}
