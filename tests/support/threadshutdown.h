#pragma once

#include <QtGlobal>

#include <functional>
#include <initializer_list>

class QThread;

struct ShutdownResult
{
    int running = 0; // threads that were running when the owner was destroyed
    int finished = 0; // of those, how many had finished when destroy() returned
    qint64 elapsedMs = 0;
};

// Runs destroy() and tells whether every thread that was running had finished by the time it returned.
ShutdownResult destroyOwnerOfThreads(
    const std::function<void()> &destroy, std::initializer_list<QThread *> threads);
