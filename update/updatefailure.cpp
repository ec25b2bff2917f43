#include "updatefailure.h"

#include <QCoreApplication>

QString failureText(UpdateFailure failure)
{
    constexpr const char *Context = "UpdateFailure";
    switch (failure) {
    case UpdateFailure::None:
        break;
    case UpdateFailure::DeviceLost:
        return QCoreApplication::translate(Context, "The Q-PIX could not be written to or went away.");
    case UpdateFailure::NoAnswer:
        return QCoreApplication::translate(Context, "The Q-PIX stopped answering.");
    case UpdateFailure::FUModeRefused:
        return QCoreApplication::translate(Context, "The Q-PIX did not enter firmware-update mode.");
    case UpdateFailure::PageRefused:
        return QCoreApplication::translate(Context, "The Q-PIX stayed busy and did not program the flash.");
    case UpdateFailure::InvalidImage:
        return QCoreApplication::translate(
            Context, "The image could not be staged or does not fit the Q-PIX.");
    case UpdateFailure::Stopped:
        return QCoreApplication::translate(Context, "The update was stopped.");
    case UpdateFailure::SecondDevice:
        return QCoreApplication::translate(Context, "A second Q-PIX was plugged in during the update.");
    case UpdateFailure::InUse:
        return QCoreApplication::translate(Context, "Another program is using the Q-PIX.");
    }
    return QString();
}

QString imageRefusalText(bool fpgaPhase, const QString &path, const QString &problem)
{
    constexpr const char *Context = "UpdateFailure";
    const QString outcome = fpgaPhase
        ? QCoreApplication::translate(Context,
            "The CPU firmware is written; the FPGA firmware was not "
            "touched. Run the update again with a complete FPGA image.")
        : QCoreApplication::translate(Context, "Nothing was written to the Q-PIX.");
    return QStringLiteral("%1: %2 %3").arg(path, problem, outcome);
}
