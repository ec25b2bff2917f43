/*
 * Installs one handler for the watched signals and carries each number through a process-wide pipe
 * to a socket notifier, whose activation empties the pipe and emits the numbers. The pipe exists
 * before the handlers do, and the destructor restores the default actions before it closes the
 * pipe, so the handler does not write to a closed descriptor.
 */
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr int WatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// One watcher per process: the handler has nowhere else to find the pipe.
int gPipe[2] = {-1, -1};

extern "C" void onSignal(int signalNumber)
{
    // The handler may run between a failed call and its check of errno, so whatever write() sets
    // is undone.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe only drops a repeat of a signal that is already waiting to be handled.
    [[maybe_unused]] const ssize_t written = ::write(gPipe[1], &number, 1);
    errno = savedErrno;
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
    if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : WatchedSignals) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return;
    }
    mNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &SignalWatcher::drain);
}

SignalWatcher::~SignalWatcher()
{
    if (!mNotifier)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : WatchedSignals)
        ::sigaction(signalNumber, &action, nullptr);
    delete mNotifier;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void SignalWatcher::drain()
{
    unsigned char number = 0;
    // The pipe does not block, so an empty one ends the loop with -1 instead of stalling the event
    // loop.
    while (::read(gPipe[0], &number, 1) == 1)
        emit signalled(number);
}
