#pragma once

#include "connectionstatus.h"

#include <QString>

#include <cstdint>

// What a thread posts for an identification that did not find the one known Q-PIX.
struct IdentificationFailureReport
{
    QString appMessage; // for PostAppStatusMessage, shown in the window's status line
    QString message; // for PostConnectionStatus, never shown
    int code = StatusNotFound;
};

enum class ProbeFailure;

// What a scan posts for a Q-PIX it found but could not open or read; detail as openUnit() gives it. A
// unit gone before it could be opened is no device at all.
IdentificationFailureReport probeFailureReport(ProbeFailure failure, const QString &detail);

// The discovery scan reports a missing device as StatusNotFound, the monitor as StatusDisconnected.
IdentificationFailureReport identifyFailureReport(int32_t identifyCode, ConnectionStatus noDeviceCode);
