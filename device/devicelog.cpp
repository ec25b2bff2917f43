/*
 * Defines the two device logging categories, which print warnings and above by default.
 */
#include "devicelog.h"

Q_LOGGING_CATEGORY(lcDevice, "qpix.device", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDeviceReport, "qpix.device.report", QtWarningMsg)
