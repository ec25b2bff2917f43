/*
 * Checks how SleepInhibitor takes, keeps and gives up logind's sleep lock, using a fake logind in
 * place of the real one. Each case starts its own fake, or none, and compares what the inhibitor
 * reports with the calls and open locks that the fake has seen. Between fakes the bus address
 * leads nowhere, so the address has to be set before the first case. The failure cases cover a
 * missing bus, a missing service, a refusal and a missing answer.
 */
#include "fakelogin1.h"
#include "sleepinhibitor.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

// Lets the enum travel through a QVariant, which the typed data column and QFETCH need.
Q_DECLARE_METATYPE(FakeLogin1::Answer)

namespace {

// Calls acquire() on this thread or on a short-lived worker, to show that a lock outlives the
// thread that took it.
bool acquireOn(bool worker, SleepInhibitor &inhibitor)
{
    if (!worker)
        return inhibitor.acquire();
    bool granted = false;
    std::unique_ptr<QThread> thread(QThread::create([&] { granted = inhibitor.acquire(); }));
    thread->start();
    // The lambda writes to a local by reference, so the thread must have ended before the value is
    // read and returned.
    thread->wait();
    return granted;
}

} // namespace

class TestSleepInhibitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void asksLogindToBlockSleep();
    void lockEndsAtReleaseAndDestruction_data();
    void lockEndsAtReleaseAndDestruction();
    void goesOnWithoutLogind_data();
    void goesOnWithoutLogind();

private:
    QTemporaryDir mNowhere;
};

void TestSleepInhibitor::initTestCase()
{
    // Outside a fake's lifetime the system bus is a socket that does not exist, never the machine's own.
    QVERIFY(mNowhere.isValid());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(mNowhere.filePath("missing")));
}

void TestSleepInhibitor::asksLogindToBlockSleep()
{
    FakeLogin1 fake;
    QVERIFY2(fake.start(), qPrintable(fake.errorString()));
    SleepInhibitor inhibitor;
    QVERIFY(!inhibitor.held());

    QVERIFY(inhibitor.acquire());
    QVERIFY(inhibitor.held());
    // Asking again while the lock is held succeeds without a second request, as the single
    // recorded call shows.
    QVERIFY(inhibitor.acquire());

    const QVector<InhibitCall> calls = fake.inhibitCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].what, QStringLiteral("sleep:idle"));
    QCOMPARE(calls[0].who, QStringLiteral("Q-PIX Updater"));
    QCOMPARE(calls[0].why, QStringLiteral("Updating Q-PIX firmware"));
    QCOMPARE(calls[0].mode, QStringLiteral("block"));
    QVERIFY(fake.held(0));
}

void TestSleepInhibitor::lockEndsAtReleaseAndDestruction_data()
{
    QTest::addColumn<bool>("acquiredOnWorker");
    QTest::newRow("acquired on the test thread") << false;
    QTest::newRow("acquired on a worker thread") << true;
}

void TestSleepInhibitor::lockEndsAtReleaseAndDestruction()
{
    QFETCH(bool, acquiredOnWorker);
    FakeLogin1 fake;
    QVERIFY2(fake.start(), qPrintable(fake.errorString()));
    SleepInhibitor released;
    auto destroyed = std::make_unique<SleepInhibitor>();

    QVERIFY(acquireOn(acquiredOnWorker, released));
    // This answer travels the bus after the first, so by now only the inhibitor can hold the first lock open.
    QVERIFY(destroyed->acquire());
    QCOMPARE(fake.inhibitCalls().size(), 2);
    QVERIFY(fake.held(0));
    QVERIFY(fake.held(1));

    // Ends the second lock by destruction alone; the first must stay open, so the two inhibitors
    // share no lock.
    destroyed.reset();
    QVERIFY(fake.waitForReleaseOf(1));
    QVERIFY(fake.held(0));

    released.release();
    QVERIFY(!released.held());
    QVERIFY(fake.waitForReleaseOf(0));
    // Releasing with nothing held must do no harm.
    released.release();

    // A lock that ended can be taken again.
    QVERIFY(released.acquire());
    QCOMPARE(fake.inhibitCalls().size(), 3);
    QVERIFY(fake.held(2));
}

void TestSleepInhibitor::goesOnWithoutLogind_data()
{
    QTest::addColumn<bool>("bus");
    QTest::addColumn<FakeLogin1::Answer>("answer");
    // Covers both attempts of a case: where logind is reached, two acquires make two calls.
    QTest::addColumn<int>("calls");

    QTest::newRow("no system bus") << false << FakeLogin1::Answer::Absent << 0;
    QTest::newRow("no logind on the bus") << true << FakeLogin1::Answer::Absent << 0;
    QTest::newRow("logind refuses") << true << FakeLogin1::Answer::Refuse << 2;
    QTest::newRow("logind never answers") << true << FakeLogin1::Answer::Silent << 2;
}

void TestSleepInhibitor::goesOnWithoutLogind()
{
    QFETCH(bool, bus);
    QFETCH(FakeLogin1::Answer, answer);
    QFETCH(int, calls);
    std::unique_ptr<FakeLogin1> fake;
    if (bus) {
        fake = std::make_unique<FakeLogin1>(answer);
        QVERIFY2(fake->start(), qPrintable(fake->errorString()));
    }
    // Declared after the fake, so it is destroyed while the fake still exists.
    SleepInhibitor inhibitor;
    // Only that the wait ends matters, not how long the product's is.
    inhibitor.setReplyTimeoutMs(200);

    QVERIFY(!inhibitor.acquire());
    QVERIFY(!inhibitor.held());
    inhibitor.release();
    // A failure is not remembered: the next update asks again.
    QVERIFY(!inhibitor.acquire());
    QVERIFY(!inhibitor.held());

    if (fake) {
        // Waits for the calls to be recorded before the exact count is compared. Without a bus
        // there is no fake to ask.
        QVERIFY(fake->waitForInhibitCalls(calls));
        QCOMPARE(fake->inhibitCalls().size(), calls);
        QVERIFY(!fake->held());
    }
}

QTEST_GUILESS_MAIN(TestSleepInhibitor)
#include "tst_sleepinhibitor.moc"
