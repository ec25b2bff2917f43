/*
 * Polls for the presence of a device and reports its loss once. run() ends silently if the first
 * look() finds nothing or a stop is requested; otherwise it repeats look() and a pause until the
 * device is missing, then emits both status signals.
 */
#include "disconnectdetectthread.h"

#include "discoverylog.h"
#include "identificationfailure.h"
#include "identify.h"
#include "interruptiblepause.h"
#include "winhid.h"

#include <algorithm>

DisconnectDetectThread::DisconnectDetectThread(QObject *parent)
    : QThread(parent)
{ }

void DisconnectDetectThread::stop()
{
    mPosts.stop();
}

DisconnectDetectThread::~DisconnectDetectThread()
{
    stop();
    wait();
}

DeviceIdentity DisconnectDetectThread::look() const
{
    if (mDevicePath.isEmpty())
        return identifyDevice(IdentifyVariant::Monitor);
    // This instance has a mutex of its own, so listing does not wait for an exchange that holds
    // hidDevice.
    WinHID lister;
    const QVector<WinHID::DeviceInfo> devices = lister.describe();
    const bool listed = std::any_of(devices.cbegin(), devices.cend(),
        [this](const WinHID::DeviceInfo &device) { return device.path == mDevicePath; });
    return {listed, listed ? 0 : int32_t(IdentifyNoDevice)};
}

void DisconnectDetectThread::run()
{
    // A device already gone at the first look is left for whoever reported it connected.
    DeviceIdentity identity = look();
    if (!identity.found) {
        qCDebug(lcDiscovery, "monitor: no device at the first check");
        return;
    }
    do {
        if (isInterruptionRequested())
            return;
        identity = look();
        // The pause comes before the result is tested, so a loss is reported one pause after the
        // look that saw it, 1000 ms by default.
        if (!pauseUnlessInterrupted(mPauseMs))
            return;
    } while (identity.found);

    const IdentificationFailureReport failure = identifyFailureReport(identity.value, StatusDisconnected);
    qCDebug(lcDiscovery, "monitor: %s", qUtf8Printable(failure.message));
    mPosts.post([&] {
        emit PostAppStatusMessage(failure.appMessage);
        emit PostConnectionStatus(failure.message, failure.code);
    });
}
