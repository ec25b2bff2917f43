#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDevice)
// Every report in and out, as hexadecimal, for a readable trace.
Q_DECLARE_LOGGING_CATEGORY(lcDeviceReport)
