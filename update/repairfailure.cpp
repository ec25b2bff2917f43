/*
 * Puts the cause that ended a repair early into text, in two independent forms: a fixed phrase for
 * the history and log, and a full sentence looked up through Qt's translation. Both are plain
 * switches over the same enum and hold no state. Neither has a default label, so a compiler that
 * warns about unhandled enumerators can point at both when a cause is added.
 */
#include "repairfailure.h"

#include <QCoreApplication>

// The phrases do not pass through translate(), so they stay the same whatever language the program
// runs in. RepairThread::fail() logs them after casting its int back to the enum; a number that
// matches no enumerator falls out of the switch and gives the same empty string as None.
QString repairFailureWord(RepairFailure failure)
{
    switch (failure) {
    case RepairFailure::None:
        break;
    case RepairFailure::NoBootLoader:
        return QStringLiteral("no boot loader");
    case RepairFailure::SeveralBootLoaders:
        return QStringLiteral("more than one boot loader");
    case RepairFailure::OtherDevice:
        return QStringLiteral("another device plugged in");
    case RepairFailure::PermissionDenied:
        return QStringLiteral("permission refused");
    case RepairFailure::LoadRefused:
        return QStringLiteral("load refused");
    case RepairFailure::InvalidImage:
        return QStringLiteral("invalid image");
    case RepairFailure::DeviceLost:
        return QStringLiteral("device left");
    case RepairFailure::Stopped:
        return QStringLiteral("stopped by the user");
    case RepairFailure::NothingAppeared:
        return QStringLiteral("no Q-PIX appeared");
    case RepairFailure::ForeignDevice:
        return QStringLiteral("not a Q-PIX appeared");
    case RepairFailure::OtherPort:
        return QStringLiteral("appeared on another port");
    case RepairFailure::SeveralAppeared:
        return QStringLiteral("more than one device appeared");
    case RepairFailure::NoAnswer:
        return QStringLiteral("no answer");
    case RepairFailure::InUse:
        return QStringLiteral("in use by another program");
    }
    return QString();
}

QString repairFailureText(RepairFailure failure)
{
    // Part of the lookup key, together with the English sentence. If either changes, existing
    // translations no longer match and the English text is shown.
    constexpr const char *Context = "RepairFailure";
    switch (failure) {
    case RepairFailure::None:
        break;
    case RepairFailure::NoBootLoader:
        return QCoreApplication::translate(Context, "No device waiting for its CPU firmware was found.");
    case RepairFailure::SeveralBootLoaders:
        return QCoreApplication::translate(
            Context, "Several devices wait for their CPU firmware; only one may be plugged in for a repair.");
    case RepairFailure::OtherDevice:
        return QCoreApplication::translate(Context,
            "Another Q-PIX or ODREX device is plugged in; only the device to repair may be plugged in for a "
            "repair.");
    case RepairFailure::PermissionDenied:
        return QCoreApplication::translate(
            Context, "This account may not open the device waiting for its CPU firmware.");
    case RepairFailure::LoadRefused:
        return QCoreApplication::translate(Context, "The CPU firmware could not be loaded into the device.");
    case RepairFailure::InvalidImage:
        return QCoreApplication::translate(Context, "The built-in CPU firmware image could not be read.");
    case RepairFailure::DeviceLost:
        return QCoreApplication::translate(
            Context, "The device went away while its CPU firmware was loaded.");
    // Set by RepairSession::stop(); RepairThread::load() returns without a failed() signal when
    // the load was interrupted.
    case RepairFailure::Stopped:
        return QCoreApplication::translate(Context, "The repair was stopped.");
    // This cause and the next three arise only after the load succeeded, so their sentences say
    // first that the firmware runs.
    case RepairFailure::NothingAppeared:
        return QCoreApplication::translate(
            Context, "The CPU firmware was loaded and started, but no Q-PIX appeared.");
    case RepairFailure::ForeignDevice:
        return QCoreApplication::translate(
            Context, "The CPU firmware was loaded and started, but a device that is not a Q-PIX appeared.");
    // The port is judged before the product id and the number of devices, so one foreign device on
    // another port gives this cause, not ForeignDevice.
    case RepairFailure::OtherPort:
        return QCoreApplication::translate(Context,
            "The CPU firmware was loaded and started, but a device appeared on another USB port than the one "
            "being repaired. It was left alone: nothing was written to it.");
    case RepairFailure::SeveralAppeared:
        return QCoreApplication::translate(
            Context, "The CPU firmware was loaded and started, but more than one device appeared.");
    case RepairFailure::NoAnswer:
        return QCoreApplication::translate(Context, "The Q-PIX appeared but did not answer.");
    case RepairFailure::InUse:
        return QCoreApplication::translate(Context, "The Q-PIX appeared, but another program is using it.");
    }
    return QString();
}
