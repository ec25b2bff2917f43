#pragma once

#include <QString>
#include <QVector>

#include <memory>

struct InhibitCall
{
    QString what;
    QString who;
    QString why;
    QString mode;
};

// A private message bus standing in for the system bus, with a stand-in for logind's manager on it that
// answers from a thread of its own, so a caller blocked on the bus is still answered. start() points
// DBUS_SYSTEM_BUS_ADDRESS at the bus until the fake is destroyed; use one fake at a time.
class FakeLogin1
{
public:
    enum class Answer {
        Grant, // hands out one end of a socket pair and keeps the other, which reads EOF once the lock ends
        Refuse, // answers with an access-denied error
        Silent, // never answers
        Absent, // nothing on the bus owns logind's name
    };

    static constexpr int DefaultWaitMs = 20000;

    explicit FakeLogin1(Answer answer = Answer::Grant);
    ~FakeLogin1();

    // Starts the bus and the manager; on false, errorString() tells why.
    bool start();
    QString errorString() const;
    QString busAddress() const;

    QVector<InhibitCall> inhibitCalls() const;
    bool waitForInhibitCalls(int count, int timeoutMs = DefaultWaitMs) const;

    // Whether the lock handed out at the given call (0-based) is still open anywhere; false for calls that
    // were not granted.
    bool held(int call) const;
    // Whether any lock handed out is still open.
    bool held() const;
    // A lock closed by its holder can take a moment to read EOF here while the bus lets go of its copy.
    bool waitForReleaseOf(int call, int timeoutMs = DefaultWaitMs) const;
    bool waitForRelease(int timeoutMs = DefaultWaitMs) const;

private:
    Q_DISABLE_COPY(FakeLogin1)

    struct Private;
    std::unique_ptr<Private> d;
};
