/*
 * Turns the cause of a failed update, and the state it left the Q-PIX in, into translated
 * sentences for the user. The two lookups are independent: one explains why the update failed, the
 * other says what to do next and adds an untranslated word that scripts can match. The advice
 * splits first by station or single unit, then by state, and for a single unit also by whether it
 * was unplugged. Nothing is stored between calls.
 */
#include "updatefailure.h"

#include <QCoreApplication>

QString failureText(UpdateFailure failure)
{
    // The same context string is repeated in each function here; translations are looked up by it
    // together with the English text, so changing either loses the translation.
    constexpr const char *Context = "UpdateFailure";
    // There is no default case, so a compiler that checks enum switches can point out a cause
    // added without a sentence.
    switch (failure) {
    // Leaves the switch for the empty string at the end, which is how callers can tell that there
    // is nothing to show.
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

namespace {

// On a station a unit is tried again by plugging it in again: it is a new unit then, and the station knows
// what to do with it, a boot loader too.
NextStep stationStep(UnitState state)
{
    constexpr const char *Context = "UpdateFailure";
    const auto tr = [](const char *text) { return QCoreApplication::translate(Context, text); };
    // Each sentence asks for the unit to be unplugged and plugged in again, so whether it already
    // left makes no difference here.
    switch (state) {
    case UnitState::Unchanged:
        return {tr("Nothing on the Q-PIX was changed; it keeps the firmware it had. Unplug it and plug it in "
                   "again."),
            QStringLiteral("retry")};
    // The replug restarts the unit without working CPU firmware, hence "repair" and not "update".
    case UnitState::CpuIncomplete:
        return {tr("The CPU firmware is incomplete, so the Q-PIX will come back as its CPU's boot loader. "
                   "Unplug it and plug it in again: the station loads its CPU firmware and updates it."),
            QStringLiteral("repair")};
    case UnitState::FpgaUntouched:
        return {tr("The CPU firmware is written; the FPGA firmware was not touched. Unplug it and plug it "
                   "in again to update it."),
            QStringLiteral("update")};
    // Handled after the switch, so that the function returns a value on every path. The step word
    // is the same as for FpgaUntouched; only the sentence differs.
    case UnitState::FpgaIncomplete:
        break;
    }
    return {tr("The CPU firmware is fine; the FPGA firmware is incomplete. Unplug it and plug it in again "
               "to update it."),
        QStringLiteral("update")};
}

} // namespace

NextStep nextStep(UnitState state, bool deviceLeft, bool onStation)
{
    // Decided before anything else, so deviceLeft is ignored on a station. For CpuIncomplete with
    // the unit still plugged in, a station gets "repair", while a single unit gets "update".
    if (onStation)
        return stationStep(state);
    constexpr const char *Context = "UpdateFailure";
    const auto tr = [](const char *text) { return QCoreApplication::translate(Context, text); };
    switch (state) {
    // "retry" is given only for this state, where nothing was erased.
    case UnitState::Unchanged:
        return {deviceLeft ? tr("Nothing on the Q-PIX was changed; it keeps the firmware it had. Plug it in "
                                "again and try again.")
                           : tr("Nothing on the Q-PIX was changed; it keeps the firmware it had. Try again."),
            QStringLiteral("retry")};
    // The one state in which deviceLeft changes the step word as well as the sentence: "repair"
    // once the unit has left, "update" while it is still plugged in.
    case UnitState::CpuIncomplete:
        if (deviceLeft) {
            // Without its CPU firmware the Q-PIX starts as the CPU's boot loader, which only a repair serves.
            return {
                tr("The CPU firmware is incomplete, so the Q-PIX will come back as its CPU's boot "
                   "loader. Plug it in again and repair it (qpix-cli repair, or scan in the window, which "
                   "offers the repair)."),
                QStringLiteral("repair")};
        }
        // Unplugging now would turn this case into the one above, so the sentence asks for the
        // unit to stay connected.
        return {
            tr("The CPU firmware is incomplete, so the Q-PIX has no working firmware now. Keep it plugged "
               "in and run the update again."),
            QStringLiteral("update")};
    // The step is "update" either way; deviceLeft only decides whether the sentence first asks for
    // the unit to be plugged in again.
    case UnitState::FpgaUntouched:
        return {deviceLeft
                ? tr("The CPU firmware is written; the FPGA firmware was not touched. Plug the Q-PIX "
                     "in again and run the update again.")
                : tr("The CPU firmware is written; the FPGA firmware was not touched. Run the update "
                     "again."),
            QStringLiteral("update")};
    case UnitState::FpgaIncomplete:
        break;
    }
    // Reached for FpgaIncomplete. The CPU firmware still works, so even a unit that left needs no
    // repair, just another update.
    return {deviceLeft
            ? tr("The CPU firmware is fine; the FPGA firmware is incomplete. Plug the Q-PIX in again "
                 "and run the update again.")
            : tr("The CPU firmware is fine; the FPGA firmware is incomplete. Keep the Q-PIX plugged "
                 "in and run the update again."),
        QStringLiteral("update")};
}
