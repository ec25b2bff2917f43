#pragma once

// The code of PostConnectionStatus.
enum ConnectionStatus : int {
    StatusDisconnected = 0,
    StatusConnected = 1,
    StatusNotFound = 2,
    StatusPidUndetermined = 3,
    StatusPidUnrecognized = 4,
    StatusTimedOut = 5,
    StatusTooMany = 6,
    // The one Q-PIX is listed but may not be opened; the status message names its device node.
    StatusPermissionDenied = 7,
    // Another program holds the Q-PIX; nothing was sent to it. The status message names the holder if known.
    StatusInUse = 8,
    // No Q-PIX, but one device waiting for its CPU firmware: most likely a Q-PIX whose update was
    // interrupted. The status message is its path ("usb:1-2"); nothing was sent to it.
    StatusNeedsRepair = 9,
    // No Q-PIX, and more than one device waiting for its CPU firmware; the status message is their number.
    StatusTooManyBootLoaders = 10,
};
