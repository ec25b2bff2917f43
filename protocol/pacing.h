#pragma once

#include <chrono>

// Asks the system to wake the calling thread's sleeps on time instead of batching them with other timers, so
// the pauses after flash pages last what they must and little more. No effect where unsupported.
void requestPreciseSleeps();

// Returns at the deadline, never before and rarely more than a few microseconds after: sleeps while the
// system can be trusted to wake in time, then spins.
void pauseUntil(std::chrono::steady_clock::time_point deadline);
