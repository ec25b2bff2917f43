#pragma once

#include "commands.h"

#include <QString>

// Why an update phase did not succeed.
enum class UpdateFailure {
    None,
    DeviceLost, // a report could not be written or read: unplugged, or the device refused it
    NoAnswer, // the device stopped answering
    FUModeRefused, // the device answered, but never entered firmware-update mode
    PageRefused, // the device answered, but stayed busy where a page or header was to be programmed
    InvalidImage, // the image could not be staged, or does not fit the device
    Stopped, // the run was asked to stop
    SecondDevice, // another Q-PIX appeared during the update
    InUse, // another program held the Q-PIX, so nothing was sent to it
};

// The cause of a wait that did not pass, for a step whose refusal means refused.
inline UpdateFailure failureOf(WaitResult result, UpdateFailure refused)
{
    switch (result) {
    case WaitResult::Passed:
        return UpdateFailure::None;
    case WaitResult::NotMet:
        return refused;
    case WaitResult::NoAnswer:
        return UpdateFailure::NoAnswer;
    case WaitResult::Lost:
        break;
    }
    return UpdateFailure::DeviceLost;
}

// One sentence for the user; empty for None.
QString failureText(UpdateFailure failure);

// What a failed or stopped update left the Q-PIX as, by how far it got.
enum class UnitState {
    Unchanged, // nothing was erased
    CpuIncomplete, // the CPU area was erased and not verified again
    FpgaUntouched, // the CPU firmware is written and verified; the FPGA area was not erased
    FpgaIncomplete, // the CPU firmware is written; the FPGA area was erased and not verified again
};

// What to tell the user after a failure: the state in a sentence, and the next step as a word for scripts
// ("retry", "update" or "repair").
struct NextStep
{
    QString sentence;
    QString step;
};

// The one table from a failed update's end to its next step; deviceLeft: the Q-PIX was unplugged or went
// away during the update. onStation: the way out on a production line, where a unit plugged in again is
// taken again.
NextStep nextStep(UnitState state, bool deviceLeft, bool onStation = false);
