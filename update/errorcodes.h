#pragma once

#include <QMetaType>

// The result of one update phase.
enum ErrorCodes : int {
    UpdateFailed = 0,
    UpdateSucceeded = 1,
};

Q_DECLARE_METATYPE(ErrorCodes)
