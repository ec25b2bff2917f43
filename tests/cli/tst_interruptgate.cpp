/*
 * Feeds sequences of signals to an InterruptGate and checks the action it picks for each, then the
 * exit status it ends with. The choice depends on the signal, on whether firmware is being written
 * at that moment and on what the same gate has judged before.
 */
#include "interruptgate.h"

#include <QTest>

#include <csignal>

// Lets QVariant carry the enum, which the test's column of actions relies on. It must come before
// that use.
Q_DECLARE_METATYPE(InterruptGate::Action)

class TestInterruptGate : public QObject
{
    Q_OBJECT

private slots:
    void judge_data();
    void judge();
};

void TestInterruptGate::judge_data()
{
    // Signals in order, each with whether firmware is being written then; the actions expected, and the
    // exit status after the last.
    QTest::addColumn<QVector<int>>("received");
    // Runs parallel to the signals: entry i is the state when signal i arrives.
    QTest::addColumn<QVector<bool>>("writing");
    QTest::addColumn<QVector<InterruptGate::Action>>("actions");
    QTest::addColumn<int>("exitCode");

    using A = InterruptGate::Action;
    // Exit statuses are 128 plus the signal number: SIGINT is 2, giving 130, SIGTERM 15 gives 143
    // and SIGHUP 1 gives 129.
    QTest::newRow("Ctrl-C while scanning")
        << QVector<int> {SIGINT} << QVector<bool> {false} << QVector<A> {A::End} << 130;
    QTest::newRow("SIGTERM while scanning")
        << QVector<int> {SIGTERM} << QVector<bool> {false} << QVector<A> {A::End} << 143;
    // A warning alone ends nothing, so the exit status stays 0.
    QTest::newRow("one Ctrl-C while writing")
        << QVector<int> {SIGINT} << QVector<bool> {true} << QVector<A> {A::Warn} << 0;
    QTest::newRow("two Ctrl-C while writing") << QVector<int> {SIGINT, SIGINT} << QVector<bool> {true, true}
                                              << QVector<A> {A::Warn, A::Stop} << 130;
    QTest::newRow("SIGTERM while writing")
        << QVector<int> {SIGTERM} << QVector<bool> {true} << QVector<A> {A::Stop} << 143;
    QTest::newRow("SIGHUP while writing")
        << QVector<int> {SIGHUP} << QVector<bool> {true} << QVector<A> {A::Stop} << 129;
    // The warning was for Ctrl-C, yet SIGTERM stops at once and sets the status: 143, not 130.
    QTest::newRow("Ctrl-C, then SIGTERM") << QVector<int> {SIGINT, SIGTERM} << QVector<bool> {true, true}
                                          << QVector<A> {A::Warn, A::Stop} << 143;
    // A warning given while writing counts only for writing: after it, nothing written ends at once.
    QTest::newRow("Ctrl-C while writing, then while not")
        << QVector<int> {SIGINT, SIGINT} << QVector<bool> {true, false} << QVector<A> {A::Warn, A::End}
        << 130;
}

void TestInterruptGate::judge()
{
    QFETCH(QVector<int>, received);
    QFETCH(QVector<bool>, writing);
    QFETCH(QVector<InterruptGate::Action>, actions);
    QFETCH(int, exitCode);

    // One gate takes the row's whole sequence, since a second Ctrl-C is judged by the first. A new
    // gate per row keeps rows independent.
    InterruptGate gate;
    for (int i = 0; i < received.size(); ++i)
        QCOMPARE(gate.judge(received.at(i), writing.at(i)), actions.at(i));
    QCOMPARE(gate.exitCode(), exitCode);
}

QTEST_GUILESS_MAIN(TestInterruptGate)
#include "tst_interruptgate.moc"
