#pragma once

#include "busunit.h"
#include "postgate.h"

#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>

// Looks at the bus every pause, hidapi and libusb both, and posts every look, so that a slot that was busy
// when its port changed still learns what is there now. One device a port: of a device with several
// interfaces, the first.
class BusWatchThread : public QThread
{
    Q_OBJECT

public:
    static constexpr int DefaultPauseMs = 250;

    explicit BusWatchThread(QObject *parent = nullptr);
    ~BusWatchThread() override;

    void setPauseMs(int ms) { mPauseMs = ms; }
    // Never waits for the thread; once it returns nothing more is posted. For good: the thread is not
    // started again.
    void stop();

    // One look, on the caller's thread.
    static QVector<BusUnit> look();

signals:
    void seen(QVector<BusUnit> units);

protected:
    void run() override;

private:
    // False once stopped. One wait, woken by stop(): a station watches the bus for hours, and sleeping in
    // slices would wake the thread a dozen times for every look.
    bool pause();

    std::atomic<int> mPauseMs {DefaultPauseMs};
    PostGate mPosts {*this};
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mStopping = false;
};
