#pragma once

// Sleeps ms in short slices on the calling thread; false as soon as the thread is asked to stop.
bool pauseUnlessInterrupted(int ms);
