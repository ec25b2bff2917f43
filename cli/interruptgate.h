#pragma once

#include <QElapsedTimer>

// SIGINT, SIGTERM and SIGHUP as both CLI runs take them. While nothing is being written any of them ends
// the run; while firmware is being written a first Ctrl-C only warns, and a second within
// SecondInterruptMs, or any SIGTERM or SIGHUP, stops the writing between two reports.
class InterruptGate
{
public:
    static constexpr int SecondInterruptMs = 10000;

    enum class Action { End, Warn, Stop };

    Action judge(int signalNumber, bool writing);
    // 128 + the number of the signal that ended or stopped the run; 0 while none did.
    int exitCode() const { return mExitCode; }

private:
    QElapsedTimer mFirstInterrupt;
    int mExitCode = 0;
};
