#include "disconnectdetectthread.h"

#include "discoverylog.h"
#include "identificationfailure.h"
#include "identify.h"
#include "interruptiblepause.h"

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

void DisconnectDetectThread::run()
{
    // A device already gone at the first look is left for whoever reported it connected.
    DeviceIdentity identity = identifyDevice(IdentifyVariant::Monitor);
    if (!identity.found) {
        qCDebug(lcDiscovery, "monitor: no device at the first check");
        return;
    }
    do {
        if (isInterruptionRequested())
            return;
        identity = identifyDevice(IdentifyVariant::Monitor);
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
