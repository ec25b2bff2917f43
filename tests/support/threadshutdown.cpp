/*
 * Counts how many running threads finish while a callback destroys their owner, and times it.
 */
#include "threadshutdown.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>

ShutdownResult destroyOwnerOfThreads(
    const std::function<void()> &destroy, std::initializer_list<QThread *> threads)
{
    // Atomic because the direct connection runs the lambda on each finishing thread. Threads not
    // running at the start are left out of both counts.
    std::atomic<int> finished {0};
    ShutdownResult result;
    for (QThread *thread : threads) {
        if (!thread->isRunning())
            continue;
        ++result.running;
        // Direct: the thread object must still be alive when it says it finished.
        QObject::connect(
            thread, &QThread::finished, thread, [&finished] { ++finished; }, Qt::DirectConnection);
    }
    QElapsedTimer clock;
    clock.start();
    destroy();
    result.elapsedMs = clock.elapsed();
    result.finished = finished.load();
    return result;
}
