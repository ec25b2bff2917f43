// Closing the window while a worker is busy: the destructor must stop every thread promptly and wait for it.

#include "moduleinfo.h"
#include "statusfixture.h"

#include <QtTest>

#include <functional>
#include <memory>

Q_DECLARE_METATYPE(VirtualQpix::Config)

namespace {
// Generous, so a busy machine never fails it; a destructor that waits out a scan or a silent device would.
constexpr qint64 DestroyBoundMs = 5000;

using Busy = std::function<bool(StatusFixture &)>;
} // namespace

Q_DECLARE_METATYPE(Busy)

class TestWindowShutdown : public QObject
{
    Q_OBJECT

private slots:
    void closeWhileBusy_data();
    void closeWhileBusy();
};

void TestWindowShutdown::closeWhileBusy_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<Busy>("makeBusy");

    using VirtualQpix::DeviceSet;
    // With the product's one-second pause: stopped in the middle of it.
    QTest::newRow("scanning") << StatusFixture::devices(DeviceSet::None) << Busy([](StatusFixture &f) {
        f.pressScan();
        return QTest::qWaitFor([&f] { return f.discovery().events().size() >= 1; }, 10000);
    });
    QTest::newRow("monitoring") << StatusFixture::devices(DeviceSet::Hdmi) << Busy([](StatusFixture &f) {
        return f.scanUntilConnected() && f.window().disconnectDetectThread().isRunning();
    });
    VirtualQpix::Config silent = StatusFixture::devices(DeviceSet::Hdmi);
    silent.stallAfterReports = 0;
    QTest::newRow("device stopped answering") << silent << Busy([](StatusFixture &f) {
        f.pressScan();
        // The first report is out; the scan now waits on answers that never come.
        const bool sent = QTest::qWaitFor([] { return !VirtualQpix::traffic().empty(); }, 10000);
        QTest::qWait(300);
        return sent && f.window().discoverThread().isRunning();
    });
}

void TestWindowShutdown::closeWhileBusy()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(Busy, makeBusy);

    StatusFixture fixture(config, DiscoverThread::DefaultPauseMs);
    QVERIFY(makeBusy(fixture));

    qint64 elapsedMs = 0;
    QVERIFY2(fixture.destroyWindow(&elapsedMs), "a worker thread outlived the window");
    QVERIFY2(elapsedMs < DestroyBoundMs, qPrintable(QStringLiteral("closing took %1 ms").arg(elapsedMs)));
    QCOMPARE(fixture.answerer().count(), 0);
}

QTEST_MAIN(TestWindowShutdown)
#include "tst_windowshutdown.moc"
