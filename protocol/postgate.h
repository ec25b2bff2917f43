#pragma once

#include <QThread>

#include <mutex>

// "Post unless stopped" for a worker thread: the stop check and the emission happen under one lock, so once
// stop() has returned the thread emits nothing more. Every worker posts its news through one of these.
class PostGate
{
public:
    explicit PostGate(QThread &thread)
        : mThread(thread)
    { }

    // Asks the thread to stop; never waits for it.
    void stop()
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mThread.requestInterruption();
    }

    // Calls emitter unless a stop was asked for; false when it was.
    template<typename Emit>
    bool post(Emit emitter)
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mThread.isInterruptionRequested())
            return false;
        emitter();
        return true;
    }

private:
    QThread &mThread;
    // Recursive: a post may emit to a direct receiver that stops the thread.
    std::recursive_mutex mMutex;
};
