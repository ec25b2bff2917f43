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

// An image that was refused before its phase erased anything: the file, why, and what that leaves the Q-PIX
// as, for an image of the FPGA phase (fpgaPhase) or of the CPU phase.
QString imageRefusalText(bool fpgaPhase, const QString &path, const QString &problem);
