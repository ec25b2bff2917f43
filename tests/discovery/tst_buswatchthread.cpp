// The station's look at the bus against the virtual Q-PIX: each unit once, by its USB port.

#include "buswatchthread.h"
#include "virtualqpix.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

namespace {

constexpr int StopBoundMs = 5000;

QStringList seen(const QVector<BusUnit> &units)
{
    QStringList text;
    for (const BusUnit &unit : units)
        text << unit.port + (unit.bootLoader ? QStringLiteral(" boot loader") : QString());
    return text;
}

} // namespace

Q_DECLARE_METATYPE(QList<size_t>)

class TestBusWatchThread : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void look_data();
    void look();
    void stopEndsAPause();
};

void TestBusWatchThread::cleanupTestCase()
{
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

void TestBusWatchThread::look_data()
{
    QTest::addColumn<QList<size_t>>("bootLoaderUnits");
    QTest::addColumn<int>(
        "nodeGone"); // the unit whose node goes between its listing and the look at its port
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("Q-PIXs by their ports")
        << QList<size_t> {} << -1 << QStringList {"usb:1-1", "usb:1-2", "usb:1-3"};
    QTest::newRow("a blank board among them")
        << QList<size_t> {1} << -1 << QStringList {"usb:1-1", "usb:1-2 boot loader", "usb:1-3"};
    // A unit unplugged during a look: not a unit named by its node's path, which nothing can update.
    QTest::newRow("a node gone during the look")
        << QList<size_t> {} << 1 << QStringList {"usb:1-1", "usb:1-3"};
}

void TestBusWatchThread::look()
{
    QFETCH(QList<size_t>, bootLoaderUnits);
    QFETCH(int, nodeGone);
    QFETCH(QStringList, expected);
    VirtualQpix::Config config;
    config.units = 3;
    config.bootLoaderUnits.assign(bootLoaderUnits.begin(), bootLoaderUnits.end());
    VirtualQpix::reset(config);
    if (nodeGone >= 0) {
        // Behind the bus's back, so that hidapi still lists the unit under that path.
        const QString node = QStringLiteral("%1/virtual-qpix-%2-0")
                                 .arg(QString::fromStdString(VirtualQpix::nodeDirectory()))
                                 .arg(nodeGone);
        QVERIFY(QFile::remove(node));
    }
    QCOMPARE(seen(BusWatchThread::look()), expected);
}

void TestBusWatchThread::stopEndsAPause()
{
    VirtualQpix::reset(VirtualQpix::Config());
    BusWatchThread watch;
    watch.setPauseMs(60000);
    QSignalSpy looks(&watch, &BusWatchThread::seen);
    watch.start();
    QVERIFY(looks.wait(StopBoundMs));
    // Asleep for a minute: the stop wakes it.
    QElapsedTimer clock;
    clock.start();
    watch.stop();
    QVERIFY(watch.wait(StopBoundMs));
    QVERIFY(clock.elapsed() < StopBoundMs);
    QCOMPARE(looks.count(), 1);
}

QTEST_GUILESS_MAIN(TestBusWatchThread)
#include "tst_buswatchthread.moc"
