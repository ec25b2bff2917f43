/*
 * Turns an identification code into what a thread posts: a translated text, a fixed short message
 * and a status code. The caller chooses the status code for an absent device; the other failures
 * have the same code for each caller.
 */
#include "identificationfailure.h"

#include "identify.h"

#include <QCoreApplication>

namespace {
// A free function has no tr(), so the context is named here. It must match the context in the
// QT_TRANSLATE_NOOP marks, or the lookup finds nothing and returns the English source.
QString appText(const char *text)
{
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
    // An unlisted code is treated as an absent device.
    default:
        return {appText(QT_TRANSLATE_NOOP("DiscoverThread", "No Q-PIXs Found!")), QStringLiteral("Not Found"),
            noDeviceCode};
    }
}
