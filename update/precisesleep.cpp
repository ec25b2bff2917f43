#include "precisesleep.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

// Linux lets each 2 ms pause run up to 50 us late by default; thousands of pages add that up.
constexpr unsigned long TimerSlackNs = 1;

} // namespace

void requestPreciseSleeps()
{
#ifdef Q_OS_LINUX
    prctl(PR_SET_TIMERSLACK, TimerSlackNs, 0, 0, 0);
#endif
}
