#pragma once

#include <QString>
#include <QThread>

#include <atomic>

// Watches that exactly one known Q-PIX stays present; reports and ends when not. requestInterruption()
// ends it at the next check or pause without posting.
class DisconnectDetectThread : public QThread
{
    Q_OBJECT

public:
    static constexpr int DefaultPauseMs = 1000;

    explicit DisconnectDetectThread(QObject *parent = nullptr);
    ~DisconnectDetectThread() override;

    void setPauseMs(int ms) { mPauseMs = ms; }
    int pauseMs() const { return mPauseMs; }

signals:
    void PostAppStatusMessage(QString message);
    void PostConnectionStatus(QString message, int code);

protected:
    void run() override;

private:
    std::atomic<int> mPauseMs {DefaultPauseMs};
};
