/*
 * Defines the protocol's log category; below warning level, messages stay off by default.
 */
#include "protocollog.h"

Q_LOGGING_CATEGORY(lcProtocol, "qpix.protocol", QtWarningMsg)
