#pragma once

#include <QString>

// Why a repair ended before its update ran: at the boot loader, or while waiting for the started firmware.
enum class RepairFailure {
    None,
    NoBootLoader, // no device waits for its CPU firmware
    SeveralBootLoaders,
    OtherDevice, // a device of our vendor is plugged in beside the boot loader
    PermissionDenied, // this account may not open the boot loader
    LoadRefused, // the boot loader could not be opened, or refused or cut short a transfer
    InvalidImage, // the built-in CPU image could not be read or taken apart
    DeviceLost, // the boot loader left the bus during the load
    Stopped,
    NothingAppeared, // no device showed within the wait after the start
    ForeignDevice, // a device that is no Q-PIX showed instead
    OtherPort, // a device showed on another USB port than the boot loader's, or on one that cannot be told
    SeveralAppeared,
    NoAnswer, // the Q-PIX showed but did not answer
    InUse, // the Q-PIX showed, but another program holds it
};

// The history's fixed English word for the cause; empty for None.
QString repairFailureWord(RepairFailure failure);
// One sentence for people; empty for None.
QString repairFailureText(RepairFailure failure);
