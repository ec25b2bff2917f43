/*
 * Defines the logging category for updates, where debug messages are off by default.
 */
#include "updatelog.h"

Q_LOGGING_CATEGORY(lcUpdate, "qpix.update", QtWarningMsg)
