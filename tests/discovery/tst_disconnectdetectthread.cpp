// The presence monitor against the virtual Q-PIX: what it reports when the device changes, and how it stops.

#include "disconnectdetectthread.h"
#include "signalrecorder.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QElapsedTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Given to the monitor by init(), so at most fifteen pauses fit into the 300 ms of QuietCyclesMs.
constexpr int TestPauseMs = 20;
// Only an upper limit: the wait ends as soon as the status arrives.
constexpr int ReportTimeoutMs = 10000;
constexpr int StopBoundMs = 5000;
// Enough cycles at the test pause to notice a change the monitor should not report.
constexpr int QuietCyclesMs = 300;

void resetTo(VirtualQpix::DeviceSet set)
{
    VirtualQpix::Config config;
    config.devices = set;
    VirtualQpix::reset(config);
}

// The tests use this count as the monitor's progress, waiting for it to grow instead of guessing
// how long a cycle takes.
uint64_t enumerations()
{
    return VirtualQpix::state().enumerations;
}

} // namespace

using Change = std::function<void()>;
// Lets a callable travel through a QTest data column and come back out with QFETCH.
Q_DECLARE_METATYPE(Change)

class TestDisconnectDetectThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();

    void reportsChange_data();
    void reportsChange();
    void swappedModelIsNotNoticed();
    void chosenUnitIsWatchedByItsPath();
    void absentAtFirstCheckEndsSilently();
    void stopEndsWithoutPosting_data();
    void stopEndsWithoutPosting();

private:
    std::unique_ptr<DisconnectDetectThread> mThread;
};

void TestDisconnectDetectThread::init()
{
    // Qt Test runs init() before every data row. The assignment destroys the previous row's
    // monitor before the device is reset, and a path or pause set by one test does not carry over
    // to the next.
    mThread = std::make_unique<DisconnectDetectThread>();
    mThread->setPauseMs(TestPauseMs);
    resetTo(VirtualQpix::DeviceSet::Hdmi);
}

void TestDisconnectDetectThread::cleanupTestCase()
{
    mThread.reset();
    resetTo(VirtualQpix::DeviceSet::None);
}

void TestDisconnectDetectThread::reportsChange_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QStringList>("expected");

    // The lambda is wrapped in Change because the streamed type must match the column's type
    // exactly.
    QTest::newRow("unplugged") << Change([] {
        VirtualQpix::unplug();
    }) << QStringList {QStringLiteral("app No Q-PIXs Found!"), QStringLiteral("status Not Found 0")};
    // The first device still works; one too many is enough.
    QTest::newRow("second device plugged in")
        << Change([] { VirtualQpix::addSecondDevice(VirtualQpix::SdiProductId); })
        << QStringList {QStringLiteral("app Too Many Q-PIXs Connected!"), QStringLiteral("status TMC 6")};
    QTest::newRow("replaced by an unknown product")
        << Change([] { VirtualQpix::setDevices(VirtualQpix::DeviceSet::Unknown); })
        << QStringList {QStringLiteral("app Unrecognized PID!"), QStringLiteral("status UPID 4")};
}

void TestDisconnectDetectThread::reportsChange()
{
    QFETCH(Change, change);
    QFETCH(QStringList, expected);

    SignalRecorder recorder(*mThread);
    mThread->start();
    // Let it poll a few times while the device is there: nothing to report yet.
    const uint64_t start = enumerations();
    // Counted from a snapshot: if start is 1, this waits for 4. Events are processed meanwhile, so
    // an early report would show up in the checks below.
    QTRY_VERIFY(enumerations() >= start + 3);
    QVERIFY(mThread->isRunning());
    QVERIFY(recorder.events().isEmpty());

    change();
    // The status is last in each expected list, so the app text has arrived too once it is
    // counted.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.statusCount(), 1, ReportTimeoutMs);
    QVERIFY(mThread->wait(StopBoundMs));
    QCOMPARE(recorder.events(), expected);
}

void TestDisconnectDetectThread::swappedModelIsNotNoticed()
{
    SignalRecorder recorder(*mThread);
    mThread->start();
    // The change must come after the first check, because a monitor that finds no device at that
    // point ends without a report.
    QTRY_VERIFY(enumerations() >= 2);
    // Still one device with a known product, unlike the unknown product in reportsChange(), which
    // is reported.
    VirtualQpix::setDevices(VirtualQpix::DeviceSet::Sdi);
    const uint64_t swapped = enumerations();
    QTRY_VERIFY(enumerations() >= swapped + 3);
    QTest::qWait(QuietCyclesMs);
    QVERIFY(mThread->isRunning());
    QVERIFY(recorder.events().isEmpty());
}

void TestDisconnectDetectThread::chosenUnitIsWatchedByItsPath()
{
    WinHID lister;
    const QVector<WinHID::DeviceInfo> devices = lister.describe();
    // Also guards first() below, which needs a non-empty list.
    QCOMPARE(devices.size(), 1);
    // Set before the start. Without a path, the second device added below would be reported as one
    // too many.
    mThread->setDevicePath(devices.first().path);
    SignalRecorder recorder(*mThread);
    mThread->start();
    QTRY_VERIFY(enumerations() >= 2);
    // Another unit beside the chosen one is none of its business.
    VirtualQpix::addSecondDevice(VirtualQpix::SdiProductId);
    const uint64_t added = enumerations();
    QTRY_VERIFY(enumerations() >= added + 3);
    QTest::qWait(QuietCyclesMs);
    QVERIFY(mThread->isRunning());
    QVERIFY(recorder.events().isEmpty());

    VirtualQpix::unplug();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.statusCount(), 1, ReportTimeoutMs);
    QVERIFY(mThread->wait(StopBoundMs));
    QCOMPARE(recorder.events(),
        QStringList({QStringLiteral("app No Q-PIXs Found!"), QStringLiteral("status Not Found 0")}));
}

void TestDisconnectDetectThread::absentAtFirstCheckEndsSilently()
{
    resetTo(VirtualQpix::DeviceSet::None);
    SignalRecorder recorder(*mThread);
    mThread->start();
    QVERIFY(mThread->wait(StopBoundMs));
    // The thread has ended, so anything it posted is already queued and is delivered here.
    QCoreApplication::processEvents();
    QVERIFY(recorder.events().isEmpty());
    // Exactly one look: the monitor does not pause and try again.
    QCOMPARE(enumerations(), uint64_t(1));
}

void TestDisconnectDetectThread::stopEndsWithoutPosting_data()
{
    QTest::addColumn<int>("pauseMs");
    // Ten minutes is 120 times StopBoundMs, so sleeping out the pause would fail the row.
    QTest::newRow("long pause") << 600000;
    QTest::newRow("real one-second pause") << DisconnectDetectThread::DefaultPauseMs;
}

void TestDisconnectDetectThread::stopEndsWithoutPosting()
{
    QFETCH(int, pauseMs);
    mThread->setPauseMs(pauseMs);
    SignalRecorder recorder(*mThread);
    mThread->start();
    // In the ten-minute row this can only pass if the second enumeration comes before the first
    // long pause is over.
    QTRY_VERIFY(enumerations() >= 2);
    // Gone and stopped together: a stopped monitor has nobody left to tell.
    VirtualQpix::unplug();
    QElapsedTimer clock;
    clock.start();
    mThread->requestInterruption();
    QVERIFY(mThread->wait(StopBoundMs));
    QVERIFY(clock.elapsed() < StopBoundMs);
    QCoreApplication::processEvents();
    QTest::qWait(50);
    QVERIFY(recorder.events().isEmpty());
}

QTEST_GUILESS_MAIN(TestDisconnectDetectThread)
#include "tst_disconnectdetectthread.moc"
