#pragma once

#include <QtGlobal>

// Holds off system sleep and idle actions while it holds the system's lock (logind's on Linux); where the
// system cannot be asked in time, acquire() returns false and the caller goes on without the lock.
//
// Not a QObject and tied to no thread: the GUI thread or a worker may create, use and destroy it, one thread
// at a time. acquire() blocks the calling thread while it asks, waiting at most about two seconds.
class SleepInhibitor
{
public:
    SleepInhibitor() = default;
    ~SleepInhibitor();

    // True when the system granted the lock, or it is already held.
    bool acquire();
    // Gives the lock back; does nothing when none is held.
    void release();
    bool held() const { return mHandle != NoHandle; }

    // An update must not stall on a hung bus; logind answers at once when it is there.
    static constexpr int ReplyTimeoutMs = 2000;
    // Tests shorten the wait for a bus that never answers; the product keeps ReplyTimeoutMs.
    void setReplyTimeoutMs(int ms) { mReplyTimeoutMs = ms; }

private:
    Q_DISABLE_COPY(SleepInhibitor)

    static constexpr qintptr NoHandle = -1;
    // The system's handle that carries the lock.
    qintptr mHandle = NoHandle;
    int mReplyTimeoutMs = ReplyTimeoutMs;
};
