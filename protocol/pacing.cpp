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
// margin by far more than one in time lowers it, so it settles where about one sleep in twenty overshoots.
// The cap keeps a busy machine, whose delays no margin covers, from turning the pauses into spins.
constexpr int64_t MarginRiseNs = 19000;
constexpr int64_t MarginFallNs = 1000;
constexpr int64_t MinMarginNs = 5000;
constexpr int64_t MaxMarginNs = 250000;
std::atomic<int64_t> marginNs {100000};

} // namespace

void requestPreciseSleeps()
{
#ifdef Q_OS_LINUX
    prctl(PR_SET_TIMERSLACK, TimerSlackNs, 0, 0, 0);
#endif
}

void pauseUntil(Clock::time_point deadline)
{
    const int64_t margin = marginNs.load(std::memory_order_relaxed);
    const Clock::time_point wake = deadline - std::chrono::nanoseconds(margin);
    if (Clock::now() < wake) {
        std::this_thread::sleep_until(wake);
        const bool overslept = Clock::now() > deadline;
        marginNs.store(overslept ? std::min(margin + MarginRiseNs, MaxMarginNs)
                                 : std::max(margin - MarginFallNs, MinMarginNs),
            std::memory_order_relaxed);
    }
    while (Clock::now() < deadline) { }
}
