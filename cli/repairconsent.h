#pragma once

#include <QTextStream>

// A repair writes firmware to a device that only says it is waiting for it, so it goes ahead only when
// someone said so: --yes, or a Yes typed at the terminal. Nothing is looked for or sent before.
// ExitOk when the repair may start; otherwise the exit status, after saying why.
int repairConsent(bool yes, QTextStream &err);
