#pragma once

#include "disconnectdetectthread.h"
#include "discoverthread.h"

#include <QObject>
#include <QString>
#include <QStringList>

// Writes down, on the test's thread and in arrival order, everything a discovery or monitor thread posts.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    explicit SignalRecorder(DiscoverThread &thread);
    explicit SignalRecorder(DisconnectDetectThread &thread);

    QStringList events() const { return mEvents; }
    QString serial() const { return mSerial; }
    int statusCount() const { return mStatusCount; }

    static QStringList attemptTexts(int count);

private:
    void appMessage(const QString &message) { mEvents << QStringLiteral("app ") + message; }
    void connectionStatus(const QString &message, int code);

    QStringList mEvents;
    QString mSerial;
    int mStatusCount = 0;
};
