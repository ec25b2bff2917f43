#include "interruptiblepause.h"

#include "winhid.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

namespace {
// Short enough that a stop request is honoured well within a second.
constexpr qint64 SliceMs = 20;
} // namespace

bool pauseUnlessInterrupted(int ms)
{
    const QDeadlineTimer deadline(std::max(ms, 0));
    while (!stopRequestedOnThisThread()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return true;
        QThread::msleep(static_cast<unsigned long>(std::min(left, SliceMs)));
    }
    return false;
}
