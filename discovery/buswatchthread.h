#pragma once

#include "busunit.h"
#include "postgate.h"

#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>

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
    // Never waits for the thread; once it returns nothing more is posted.
    void stop();

    // One look, on the caller's thread.
    static QVector<BusUnit> look();

signals:
    void seen(QVector<BusUnit> units);

protected:
    void run() override;

private:
    std::atomic<int> mPauseMs {DefaultPauseMs};
    PostGate mPosts {*this};
};
