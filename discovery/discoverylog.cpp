/*
 * Defines the discovery logging category, whose debug messages stay off unless logging rules turn
 * them on.
 */
#include "discoverylog.h"

Q_LOGGING_CATEGORY(lcDiscovery, "qpix.discovery", QtWarningMsg)
