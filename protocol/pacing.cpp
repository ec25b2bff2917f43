#include "pacing.h"

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Linux lets each 2 ms pause run up to 50 us late by default; thousands of pages add that up.
constexpr unsigned long TimerSlackNs = 1;

// How long before a deadline to stop sleeping and start spinning. A wake-up past the deadline raises the
// margin by as much as one in time lowers it, so it settles at the median wake-up delay: half the pauses end
// a few microseconds late and the other half spin a few, where covering the slow wake-ups as well would spin
// tens of microseconds on every page of every unit. The cap keeps a busy machine's delays, which no margin
// covers, from turning the pauses into spins.
constexpr int64_t MarginStepNs = 1000;
constexpr int64_t MinMarginNs = 0;
constexpr int64_t MaxMarginNs = 250000;
std::atomic<int64_t> marginNs {50000};

// One thread at a time paces precisely; the others, units of a station, sleep to the deadline and end a
// wake-up's delay late. Spinning them all would keep the cores busy between them, and their wake-ups, later
// for it, would raise the margin further.
std::atomic<bool> precisePacing {false};

std::atomic<bool> precisePauses {true};

void spinUntil(Clock::time_point deadline)
{
    while (Clock::now() < deadline) { }
}

} // namespace

void requestPreciseSleeps()
{
#ifdef Q_OS_LINUX
    prctl(PR_SET_TIMERSLACK, TimerSlackNs, 0, 0, 0);
#endif
}

void setPrecisePauses(bool precise)
{
    precisePauses.store(precise, std::memory_order_relaxed);
}

void pauseUntil(Clock::time_point deadline)
{
    if (!precisePauses.load(std::memory_order_relaxed)
        || precisePacing.exchange(true, std::memory_order_acquire)) {
        std::this_thread::sleep_until(deadline);
        // Never early, whichever way the pause went.
        spinUntil(deadline);
        return;
    }
    const int64_t margin = marginNs.load(std::memory_order_relaxed);
    const Clock::time_point wake = deadline - std::chrono::nanoseconds(margin);
    if (Clock::now() < wake) {
        std::this_thread::sleep_until(wake);
        const bool overslept = Clock::now() > deadline;
        marginNs.store(overslept ? std::min(margin + MarginStepNs, MaxMarginNs)
                                 : std::max(margin - MarginStepNs, MinMarginNs),
            std::memory_order_relaxed);
    }
    spinUntil(deadline);
    precisePacing.store(false, std::memory_order_release);
}
