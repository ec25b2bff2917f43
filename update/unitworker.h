#pragma once

#include "postgate.h"

#include <QThread>

#include <functional>

// One blocking exchange with a unit (its probe, its serial number) off the thread that draws a station, so
// that no unit's wait holds up the others. The job's objects are the job's until done() arrives; it is told
// to stop through its argument. Once stop() has returned nothing more is posted.
class UnitWorker : public QThread
{
    Q_OBJECT

public:
    using Job = std::function<int(const std::function<bool()> &stopped)>;

    explicit UnitWorker(QObject *parent = nullptr)
        : QThread(parent)
    { }
    ~UnitWorker() override
    {
        stop();
        wait();
    }

    // Only while idle.
    void perform(Job job)
    {
        mJob = std::move(job);
        start();
    }
    void stop() { mPosts.stop(); }

signals:
    void done(int result);

protected:
    void run() override
    {
        const int result = mJob([this] { return isInterruptionRequested(); });
        mPosts.post([&] { emit done(result); });
    }

private:
    Job mJob;
    PostGate mPosts {*this};
};
