#pragma once

#include <chrono>

// Returns at the deadline, never before and rarely much after: sleeps to shortly before it, then spins.
void pauseUntil(std::chrono::steady_clock::time_point deadline);
