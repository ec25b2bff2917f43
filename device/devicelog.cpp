#include "devicelog.h"

Q_LOGGING_CATEGORY(lcDevice, "qpix.device", QtWarningMsg)
