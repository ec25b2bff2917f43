/*
 * Polls the bus on its own thread. Each round of run() takes a look(), emits it through the post
 * gate and waits in pause(), until a refused post or a stopped wait ends the loop. look() merges
 * hidapi's listing with the boot loaders found into one list ordered by port.
 */
#include "buswatchthread.h"

#include "discoverylog.h"
#include "fx3bootloader.h"
#include "identify.h"
#include "usbport.h"
#include "winhid.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>

BusWatchThread::BusWatchThread(QObject *parent)
    : QThread(parent)
{
    qRegisterMetaType<BusUnit>("BusUnit");
    qRegisterMetaType<QVector<BusUnit>>("QVector<BusUnit>");
}

BusWatchThread::~BusWatchThread()
{
    stop();
    wait();
}

void BusWatchThread::stop()
{
    mPosts.stop();
    {
        // Set under the mutex pause() checks it with; otherwise the notification could fall
        // between that check and the sleep, and the stop would go unnoticed for the rest of the
        // pause.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStopping = true;
    }
    mWake.notify_all();
}

bool BusWatchThread::pause()
{
    std::unique_lock<std::mutex> lock(mWakeMutex);
    return !mWake.wait_for(lock, std::chrono::milliseconds(mPauseMs), [this] { return mStopping; });
}

QVector<BusUnit> BusWatchThread::look()
{
    QVector<BusUnit> units;
    const auto taken = [&units](const QString &port) {
        return std::any_of(
            units.cbegin(), units.cend(), [&port](const BusUnit &unit) { return unit.port == port; });
    };
    for (const WinHID::DeviceInfo &info : hidDevice.describe()) {
        const QString port = UsbPort::ofHidPath(info.path);
        // Listed, then unplugged before its port could be read: gone, not a unit of a port of its own.
        if (port.isEmpty() && info.path.startsWith(QLatin1Char('/')) && !QFileInfo::exists(info.path))
            continue;
        BusUnit unit {port.isEmpty() ? info.path : port, info.path, info.productId, false};
        if (!taken(unit.port))
            units << unit;
    }
    for (const Fx3BootLoader::Device &loader : Fx3BootLoader::find()) {
        // The HID entries went in first, so a port listed both ways keeps its HID entry.
        if (!taken(loader.path))
            units << BusUnit {loader.path, loader.path, Fx3BootLoader::ProductId, true};
    }
    // A fixed order keeps a mere change in listing order from counting as a change in run().
    std::sort(units.begin(), units.end(), [](const BusUnit &a, const BusUnit &b) { return a.port < b.port; });
    return units;
}

void BusWatchThread::run()
{
    QVector<BusUnit> last;
    do {
        const QVector<BusUnit> units = look();
        if (units != last)
            qCDebug(lcDiscovery, "bus: %d devices", int(units.size()));
        last = units;
        if (!mPosts.post([&] { emit seen(units); }))
            return;
    } while (pause());
}
