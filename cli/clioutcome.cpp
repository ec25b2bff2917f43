#include "clioutcome.h"

#include "cliexitcode.h"
#include "connectionstatus.h"
#include "displaytext.h"
#include "identify.h"
#include "inuseadvice.h"
#include "permissionadvice.h"
#include "repairfailure.h"

bool knownModel(uint32_t moduleType)
{
    return moduleType == ModuleTypeHdmi || moduleType == ModuleTypeSdi;
}

namespace {

// Where the one-Q-PIX rule or an unknown device stands in the way.
const QLatin1String WayOut("See what is attached with: qpix-cli list. Then choose one Q-PIX with --device "
                           "PATH|SERIAL, or update every Q-PIX with: qpix-cli update --all");

} // namespace

Outcome connectionOutcome(int code, const QString &message)
{
    switch (code) {
    case StatusTooMany:
        return {ExitTooMany, QStringLiteral("more than one"),
            QStringLiteral("Only one Q-PIX may be connected at a time. ") + WayOut};
    case StatusPidUndetermined:
    case StatusPidUnrecognized:
        return {ExitUnknownModel, QStringLiteral("unknown model"),
            QStringLiteral("Unrecognized Q-PIX model. ") + WayOut};
    case StatusTimedOut:
        return {ExitNoAnswer, QStringLiteral("no answer"),
            QStringLiteral("The Q-PIX did not answer. Power-cycle it and try again.")};
    case StatusPermissionDenied:
        // Here the status message is the device node.
        return {ExitPermission, QStringLiteral("permission refused"), permissionAdviceText(message)};
    case StatusInUse:
        // Here the status message names the program that holds the Q-PIX, when known.
        return {ExitInUse, QStringLiteral("in use"), inUseAdviceText(message)};
    case StatusNeedsRepair:
        // Here the status message is the boot loader's path.
        return {ExitNoDevice, QStringLiteral("needs repair"),
            QStringLiteral(
                "No Q-PIX found, but a device waiting for its CPU firmware is plugged in (%1): most "
                "likely a Q-PIX whose update was interrupted. Repair it with: qpix-cli repair")
                .arg(displayText(message))};
    case StatusTooManyBootLoaders:
        return {ExitTooMany, QStringLiteral("more than one"),
            repairFailureText(RepairFailure::SeveralBootLoaders)};
    default:
        break;
    }
    return {ExitNoDevice, QStringLiteral("no device"), QStringLiteral("No usable Q-PIX found.")};
}
