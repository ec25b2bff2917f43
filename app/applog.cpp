/*
 * Defines the application's log category, silent below warnings unless logging rules enable it.
 */
#include "applog.h"

Q_LOGGING_CATEGORY(lcApp, "qpix.app", QtWarningMsg)
