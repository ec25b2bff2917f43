// One discovery pass against the virtual Q-PIX: what it posts, in which order, and how it stops.

#include "discoverthread.h"
#include "signalrecorder.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(VirtualQpix::Config)

namespace {

// Short pauses keep a full ten-attempt scan well under a second.
constexpr int TestPauseMs = 20;
// A silent device costs a few expired reads per wait; short ones keep those passes quick.
constexpr int TestReadTimeoutMs = 50;
// Generous: a stalled device costs a few bounded reads before the pass gives up.
constexpr int PassTimeoutMs = 60000;
// The destructor's stop must not wait for a scan pause or a silent device.
constexpr int StopBoundMs = 5000;

VirtualQpix::Config devices(VirtualQpix::DeviceSet set)
{
    VirtualQpix::Config config;
    config.devices = set;
    return config;
}

QStringList connected(const QString &type, const QString &versions, const QString &serial)
{
    return {QStringLiteral("type ") + type, QStringLiteral("version ") + versions,
        QStringLiteral("serial ") + serial, QStringLiteral("app Q-PIX connected!"),
        QStringLiteral("status Success 1")};
}

QStringList failed(const QString &appText, const QString &status)
{
    return {QStringLiteral("app ") + appText, QStringLiteral("status ") + status};
}

} // namespace

class TestDiscoverThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void pass_data();
    void pass();
    void serialKeepsZeroBytes();
    void stopEndsPassSilently_data();
    void stopEndsPassSilently();
    void realPauseSeparatesAttempts();

private:
    std::unique_ptr<DiscoverThread> mThread;
};

void TestDiscoverThread::initTestCase()
{
    qRegisterMetaType<uint32_t>("uint32_t");
}

void TestDiscoverThread::init()
{
    mThread = std::make_unique<DiscoverThread>();
    mThread->setPauseMs(TestPauseMs);
    hidDevice.setReadTimeoutMs(TestReadTimeoutMs);
}

void TestDiscoverThread::cleanupTestCase()
{
    mThread.reset();
    VirtualQpix::reset(devices(VirtualQpix::DeviceSet::None));
}

void TestDiscoverThread::pass_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<bool>("unplugWhenFound");
    QTest::addColumn<QStringList>("expected");

    using VirtualQpix::DeviceSet;
    const QStringList hdmiConnected
        = connected(QStringLiteral("15ad"), QStringLiteral("1.2 1.9"), QStringLiteral("0123456789"));
    const QStringList tenAttempts = SignalRecorder::attemptTexts(10);

    QTest::newRow("HDMI present at start") << devices(DeviceSet::Hdmi) << false << hdmiConnected;

    VirtualQpix::Config sdi = devices(DeviceSet::Sdi);
    sdi.cpuVersion = {2, 17};
    sdi.fpgaVersion = {3, 4};
    sdi.serial = "SDI0000042";
    QTest::newRow("SDI present at start")
        << sdi << false
        << connected(QStringLiteral("15ae"), QStringLiteral("2.17 3.4"), QStringLiteral("SDI0000042"));

    // The first look and attempts 1 to 3 see nothing; attempt 4 is the fifth enumeration.
    VirtualQpix::Config late = devices(DeviceSet::Hdmi);
    late.appearAtEnumeration = 5;
    QTest::newRow("plugged in at attempt 4")
        << late << false << SignalRecorder::attemptTexts(3) + hdmiConnected;

    QTest::newRow("no device") << devices(DeviceSet::None) << false
                               << tenAttempts
            + failed(QStringLiteral("No Q-PIXs Found!"), QStringLiteral("Not Found 2"));
    const QStringList tooMany
        = tenAttempts + failed(QStringLiteral("Too Many Q-PIXs Connected!"), QStringLiteral("TMC 6"));
    QTest::newRow("HDMI and SDI") << devices(DeviceSet::HdmiAndSdi) << false << tooMany;
    QTest::newRow("one device, two interfaces") << devices(DeviceSet::HdmiTwoInterfaces) << false << tooMany;
    QTest::newRow("unknown product id")
        << devices(DeviceSet::Unknown) << false
        << tenAttempts + failed(QStringLiteral("Unrecognized PID!"), QStringLiteral("UPID 4"));

    QTest::newRow("gone between identification and open") << devices(DeviceSet::Hdmi) << true
                                                          << QStringList {QStringLiteral("type 15ad")}
            + failed(QStringLiteral("Too Many Q-PIXs!"), QStringLiteral("Too Many 6"));

    const QStringList timedOut = QStringList {QStringLiteral("type 15ad")}
        + failed(QStringLiteral("Timed Out!"), QStringLiteral("UTO 5"));
    VirtualQpix::Config unplugged = devices(DeviceSet::Hdmi);
    unplugged.unplugAfterReports = 1;
    QTest::newRow("unplugged after open") << unplugged << false << timedOut;
    VirtualQpix::Config silent = devices(DeviceSet::Hdmi);
    silent.stallAfterReports = 0;
    QTest::newRow("silent after open") << silent << false << timedOut;
}

void TestDiscoverThread::pass()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(bool, unplugWhenFound);
    QFETCH(QStringList, expected);

    VirtualQpix::reset(config);
    if (unplugWhenFound) {
        // Runs on the discovery thread between identification and open.
        connect(
            mThread.get(), &DiscoverThread::PostModuleType, mThread.get(), [] { VirtualQpix::unplug(); },
            Qt::DirectConnection);
    }
    SignalRecorder recorder(*mThread);
    mThread->start();
    QVERIFY(mThread->wait(PassTimeoutMs));
    QTRY_COMPARE(recorder.statusCount(), 1);
    QCOMPARE(recorder.events(), expected);

    if (unplugWhenFound)
        QVERIFY2(VirtualQpix::traffic().empty(), "a report was sent to a device that had gone");
    // Every pass that opened the device asked it into firmware-update mode.
    if (expected.last() == QLatin1String("status Success 1"))
        QVERIFY(VirtualQpix::state().inFUMode);
}

void TestDiscoverThread::serialKeepsZeroBytes()
{
    VirtualQpix::Config config = devices(VirtualQpix::DeviceSet::Hdmi);
    config.serial = "ABC123";
    VirtualQpix::reset(config);
    SignalRecorder recorder(*mThread);
    mThread->start();
    QVERIFY(mThread->wait(PassTimeoutMs));
    QTRY_COMPARE(recorder.statusCount(), 1);

    const QString serial = recorder.serial();
    QCOMPARE(serial.size(), 10);
    QCOMPARE(serial.left(6), QStringLiteral("ABC123"));
    QCOMPARE(serial.mid(6), QString(4, QChar(0)));
}

void TestDiscoverThread::stopEndsPassSilently_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<int>("stopAfterMs");
    QTest::addColumn<int>("stopAfterReports"); // stopped once the device has received this many

    // A pause far beyond the bound: only the stop request can end it in time.
    QTest::newRow("in a scan pause") << devices(VirtualQpix::DeviceSet::None) << 600000 << 100 << 0;
    QTest::newRow("in the real one-second pause")
        << devices(VirtualQpix::DeviceSet::None) << DiscoverThread::DefaultPauseMs << 1500 << 0;
    // Stopped while it waits for answers that never come; it must not post "Timed Out!".
    VirtualQpix::Config silent = devices(VirtualQpix::DeviceSet::Hdmi);
    silent.stallAfterReports = 0;
    QTest::newRow("entering FU mode on a silent device") << silent << TestPauseMs << 0 << 1;
    // Enable, one status poll and confirm are answered; the status request is not.
    VirtualQpix::Config silentLater = devices(VirtualQpix::DeviceSet::Hdmi);
    silentLater.stallAfterReports = 3;
    QTest::newRow("reading the status report") << silentLater << TestPauseMs << 0 << 4;
}

void TestDiscoverThread::stopEndsPassSilently()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(int, pauseMs);
    QFETCH(int, stopAfterMs);
    QFETCH(int, stopAfterReports);

    VirtualQpix::reset(config);
    mThread->setPauseMs(pauseMs);
    // The product's reads: the stop must land while a wait on the silent device is still going.
    hidDevice.setReadTimeoutMs(WinHID::ReadTimeoutMs);
    SignalRecorder recorder(*mThread);
    mThread->start();
    if (stopAfterReports > 0)
        QTRY_VERIFY_WITH_TIMEOUT(
            VirtualQpix::state().outputReports >= uint64_t(stopAfterReports), PassTimeoutMs);
    else
        QTest::qWait(stopAfterMs);
    QVERIFY(mThread->isRunning());

    const QStringList before = recorder.events();
    QElapsedTimer clock;
    clock.start();
    mThread->requestInterruption();
    QVERIFY(mThread->wait(StopBoundMs));
    QVERIFY2(clock.elapsed() < StopBoundMs, "the pass ignored the stop request");
    QCoreApplication::processEvents();
    QTest::qWait(50);
    QCOMPARE(recorder.statusCount(), 0);
    // Whatever arrived after the stop may only be what was posted before it.
    for (const QString &event : recorder.events().mid(before.size()))
        QVERIFY2(event.startsWith(QLatin1String("type ")) || event.contains(QLatin1String("Scanning")),
            qPrintable(event));
}

void TestDiscoverThread::realPauseSeparatesAttempts()
{
    VirtualQpix::reset(devices(VirtualQpix::DeviceSet::None));
    mThread->setPauseMs(DiscoverThread::DefaultPauseMs);
    SignalRecorder recorder(*mThread);
    QElapsedTimer clock;
    clock.start();
    mThread->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events().size(), 2, 10000);
    // Two attempts mean at least two whole pauses; only a lower bound is safe on a busy machine.
    QVERIFY(clock.elapsed() >= 2 * DiscoverThread::DefaultPauseMs - 50);
    mThread->requestInterruption();
    QVERIFY(mThread->wait(StopBoundMs));
}

QTEST_GUILESS_MAIN(TestDiscoverThread)
#include "tst_discoverthread.moc"
