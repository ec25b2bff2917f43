#pragma once

// Asks the system to wake the calling thread's sleeps on time instead of batching them with other timers, so
// the pauses between flash pages last what they must and little more. No effect where unsupported.
void requestPreciseSleeps();
