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
};
