#include "winhid.h"

#include "devicelog.h"

#include <QThread>

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cstring>

WinHID hidDevice;

namespace {

// A thread asked to stop gets no further device traffic, so every wait it is in ends at once.
bool stopRequested()
{
    QThread *thread = QThread::currentThread();
    return thread && thread->isInterruptionRequested();
}

} // namespace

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
    Exclusive lock(mMutex);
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
    Exclusive lock(mMutex);
    // A handle from an earlier scan is stale: close it rather than leak it.
    if (mHandle) {
        hid_close(mHandle);
        mHandle = nullptr;
    }
    mHandle = hid_open(vendorId, productId, nullptr);
    qCDebug(lcDevice, "open %04x:%04x %s", vendorId, productId, mHandle ? "ok" : "failed");
    return mHandle ? 0 : -1;
}

int WinHID::write(quint8 reportId, const quint8 *data, quint8 length)
{
    Exclusive lock(mMutex);
    if (!mHandle || stopRequested())
        return -1;
    // Always the full report: some backends pad a short one and report 65, hidraw reports what it was given.
    std::array<quint8, ReportSize + 1> buffer {};
    const int count = std::min<int>(length, ReportSize);
    buffer[0] = reportId;
    std::memcpy(buffer.data() + 1, data, size_t(count));
    return hid_write(mHandle, buffer.data(), buffer.size());
}

int WinHID::read(quint8 reportId, quint8 *dest, quint8 length)
{
    Q_UNUSED(reportId);
    Exclusive lock(mMutex);
    if (!mHandle || stopRequested())
        return -1;
    std::array<quint8, ReportSize + 1> buffer {};
    const int count = std::min<int>(length, ReportSize);
    const int n = hid_read_timeout(mHandle, buffer.data(), size_t(count) + 1, mReadTimeoutMs);
    if (n > 0)
        std::memcpy(dest, buffer.data(), size_t(std::min(n, count)));
    return n;
}

void WinHID::close()
{
    Exclusive lock(mMutex);
    if (mHandle) {
        hid_close(mHandle);
        mHandle = nullptr;
    }
}

bool WinHID::isOpen() const
{
    Exclusive lock(mMutex);
    return mHandle != nullptr;
}
