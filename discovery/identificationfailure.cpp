/*
 * Maps an identify code or a probe failure to the two texts and the status code that a thread
 * posts. A probe failure without an entry of its own ends in the no-device report, so that wording
 * exists once. Both functions only build and return a value.
 */
#include "identificationfailure.h"

#include "identify.h"
#include "unitstatus.h"

#include <QCoreApplication>

namespace {
QString appText(const char *text)
{
    // The context must equal the one in the QT_TRANSLATE_NOOP marks; with another, the lookup
    // misses and the English source text appears.
    return QCoreApplication::translate("DiscoverThread", text);
}
} // namespace

IdentificationFailureReport identifyFailureReport(int32_t identifyCode, ConnectionStatus noDeviceCode)
{
    switch (identifyCode) {
    case IdentifyPidUndetermined:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "Unable to read PID!")), QStringLiteral("CND"),
            StatusPidUndetermined};
    case IdentifyTooMany:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "Too Many Q-PIXs Connected!")),
            QStringLiteral("TMC"), StatusTooMany};
    case IdentifyPidUnrecognized:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "Unrecognized PID!")), QStringLiteral("UPID"),
            StatusPidUnrecognized};
    case IdentifyNoDevice:
    // An unlisted code also becomes "no device", with the status the caller chose.
    default:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "No Q-PIXs Found!")), QStringLiteral("Not Found"),
            noDeviceCode};
    }
}

IdentificationFailureReport probeFailureReport(ProbeFailure failure, const QString &detail)
{
    switch (failure) {
    case ProbeFailure::PermissionDenied:
        // The node travels in the message: the window and the CLI name it in their advice.
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "Permission Denied!")), detail,
            StatusPermissionDenied};
    case ProbeFailure::InUse:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "Q-PIX In Use!")), detail, StatusInUse};
    case ProbeFailure::NoAnswer:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "Timed Out!")), QStringLiteral("UTO"),
            StatusTimedOut};
    case ProbeFailure::Gone:
    case ProbeFailure::None:
        break;
    }
    // Gone and None end here with the scan's code for a missing device, not the monitor's
    // StatusDisconnected.
    return identifyFailureReport(IdentifyNoDevice, StatusNotFound);
}
