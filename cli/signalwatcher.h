#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a queued signal on the event loop. The handler only writes the
// signal's number into a pipe, the one thing that is safe there; everything else happens on the loop.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    // False when the pipe or a handler could not be set up; the defaults then stay in force.
    bool isWatching() const { return mNotifier != nullptr; }

signals:
    void signalled(int signalNumber);

private:
    void drain();

    QSocketNotifier *mNotifier = nullptr;
};
