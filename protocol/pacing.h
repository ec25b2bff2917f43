#pragma once

#include <chrono>

// Asks the system to wake the calling thread's sleeps on time instead of batching them with other timers, so
// the pauses after flash pages last what they must and little more. No effect where unsupported.
void requestPreciseSleeps();

// Returns at the deadline or after, never before. One thread at a time sleeps until the typical wake-up delay
// before the deadline and spins what is left, so most of its pauses end within microseconds of it; meanwhile
// the others sleep to their deadline and end one wake-up's delay late.
void pauseUntil(std::chrono::steady_clock::time_point deadline);

// With false, every pause sleeps to its deadline and spins nothing, ending one wake-up's delay late: a
// station gives up well under 1% of its time for about half of what each page costs the host. Process-wide;
// true, the default, is for one update at a time.
void setPrecisePauses(bool precise);
