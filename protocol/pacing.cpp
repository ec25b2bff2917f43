#include "pacing.h"

#include <thread>

namespace {

// Longer than a sleep here usually oversleeps. Spun once per update, so a generous margin costs little.
constexpr std::chrono::microseconds WakeMargin(300);

} // namespace

void pauseUntil(std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    if (Clock::now() < deadline - WakeMargin)
        std::this_thread::sleep_until(deadline - WakeMargin);
    while (Clock::now() < deadline) { }
}
