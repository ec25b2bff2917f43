/*
 * Keeps the time of the last warning, so a Ctrl-C after more than ten seconds warns again instead
 * of stopping.
 */
#include "interruptgate.h"

#include <csignal>

InterruptGate::Action InterruptGate::judge(int signalNumber, bool writing)
{
    if (writing && signalNumber == SIGINT
        && (!mFirstInterrupt.isValid() || mFirstInterrupt.hasExpired(SecondInterruptMs))) {
        mFirstInterrupt.start();
        return Action::Warn;
    }
    mExitCode = 128 + signalNumber;
    return writing ? Action::Stop : Action::End;
}
