/*
 * Exercises the HID layer and the device identification built on it against a virtual Q-PIX. The
 * tests share one object, hidDevice, so each first calls VirtualQpix::reset() to set which devices
 * exist before it opens or enumerates anything, and cleanup() drops the handle afterwards. Results
 * are checked from both ends: the return codes of open, read and write on ours, and the reports
 * logged or counted on the virtual side. Threads appear where a wait, a stop request or a lock has
 * to be met from another side.
 */
#include "identify.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QtTest>

#include <array>
#include <atomic>
#include <functional>

using VirtualQpix::DeviceSet;

// What another program does with its own handle before ours opens.
using OtherProgram = std::function<void(WinHID &)>;

// Qt Test carries column values in QVariant, so a type must be declared here before addColumn and
// QFETCH can use it.
Q_DECLARE_METATYPE(VirtualQpix::DeviceSet)
Q_DECLARE_METATYPE(OtherProgram)

class TestDevice : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void deviceEntryText_data();
    void deviceEntryText();
    void enumerateListsEveryInterface();
    void openWriteRead();
    void openReplacesTheHeldHandle();
    void claimExcludesOtherHandles_data();
    void claimExcludesOtherHandles();
    void readExpiresOnASilentDevice();
    void pendingInputIsDiscarded();
    void unpluggedDeviceFailsAtOnce();
    void stopRequestEndsTraffic();
    void exchangeHoldsOffOtherThreads();

    void identification_data();
    void identification();
    void deviceAppearingLater();
};

// Qt Test runs this after each data row too, and also when a check has failed and returned early,
// so a handle left open cannot refuse the next row's open.
void TestDevice::cleanup()
{
    hidDevice.close();
}

void TestDevice::deviceEntryText_data()
{
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("entry");

    QTest::newRow("HDMI") << 0x15AD << "{#vid_1f6a &pid_15ad}";
    QTest::newRow("SDI") << 0x15AE << "{#vid_1f6a &pid_15ae}";
    // The id is printed without padding: 0x0ABC gives "abc", not "0abc".
    QTest::newRow("no leading zeros") << 0x0ABC << "{#vid_1f6a &pid_abc}";
}

void TestDevice::deviceEntryText()
{
    QFETCH(int, productId);
    QFETCH(QString, entry);
    QCOMPARE(WinHID::deviceEntry(WinHID::VendorId, quint16(productId)), entry);

    // The same text must also come out of a real enumeration, so the virtual device takes on the
    // row's product id.
    VirtualQpix::Config config;
    config.devices = DeviceSet::Unknown;
    config.unknownProductId = quint16(productId);
    VirtualQpix::reset(config);
    QCOMPARE(hidDevice.enumerate(), QStringList {entry});
}

void TestDevice::enumerateListsEveryInterface()
{
    VirtualQpix::Config config;
    config.devices = DeviceSet::None;
    VirtualQpix::reset(config);
    QVERIFY(hidDevice.enumerate().isEmpty());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), -1);
    QVERIFY(!hidDevice.isOpen());

    VirtualQpix::setDevices(DeviceSet::HdmiTwoInterfaces);
    // Two interfaces of one device give two equal entries; the list is not reduced to distinct
    // ones. Identification relies on this to answer IdentifyTooMany for the same set.
    QCOMPARE(hidDevice.enumerate(), (QStringList {"{#vid_1f6a &pid_15ad}", "{#vid_1f6a &pid_15ad}"}));
}

void TestDevice::openWriteRead()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    QVERIFY(hidDevice.isOpen());

    // A short report reaches the device padded to 64 bytes.
    std::array<quint8, 25> request {};
    request[0] = 0x77;
    request[24] = 0x42;
    // Cleared after the open, so that the first entry below is this write and not something sent
    // while opening.
    VirtualQpix::clearTraffic();
    // 25 bytes go in and 65 come back: the report padded to 64, plus one byte for the report
    // number in front of it.
    QCOMPARE(hidDevice.write(0, request.data(), quint8(request.size())), 65);
    const auto traffic = VirtualQpix::traffic();
    QVERIFY(!traffic.empty());
    QCOMPARE(traffic.front().direction, VirtualQpix::TrafficEntry::Out);
    QCOMPARE(traffic.front().bytes[24], quint8(0x42));
    // Byte 24 is the last one of the request, byte 25 the first of the padding.
    QCOMPARE(traffic.front().bytes[25], quint8(0));

    std::array<quint8, 64> answer {};
    QCOMPARE(hidDevice.read(0, answer.data(), 64), 64);
    QCOMPARE(answer[12], quint8(1)); // CPU major version
}

void TestDevice::openReplacesTheHeldHandle()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    // A second open must not be refused because of the claim this object itself holds, though
    // another object's claim does refuse it.
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    const std::array<quint8, 64> request {0x77};
    QCOMPARE(hidDevice.write(0, request.data(), 64), 65);
    // A failed open has let go of the earlier handle as well: the write that worked a moment ago
    // now returns -1.
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::SdiProductId), -1);
    QVERIFY(!hidDevice.isOpen());
    QCOMPARE(hidDevice.write(0, request.data(), 64), -1);
}

// Each row's function acts on a second WinHID before ours opens; refused tells whether ours must
// then fail.
void TestDevice::claimExcludesOtherHandles_data()
{
    QTest::addColumn<DeviceSet>("devices");
    QTest::addColumn<OtherProgram>("other");
    QTest::addColumn<quint16>("productId"); // what ours opens
    QTest::addColumn<bool>("refused");

    // A failing QCOMPARE returns from the lambda alone: the failure is recorded, but the test that
    // called it goes on.
    const auto openHdmi
        = [](WinHID &other) { QCOMPARE(other.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0); };
    QTest::newRow("held") << DeviceSet::Hdmi << OtherProgram(openHdmi) << VirtualQpix::HdmiProductId << true;
    // Captured by copy, because the row runs after this function has returned and its locals are
    // gone.
    QTest::newRow("held, then closed") << DeviceSet::Hdmi << OtherProgram([=](WinHID &other) {
        openHdmi(other);
        other.close();
    }) << VirtualQpix::HdmiProductId << false;
    // A replug makes a new node, as the kernel does: a stale handle of the old one holds nothing.
    QTest::newRow("held, then the device replugged") << DeviceSet::Hdmi << OtherProgram([=](WinHID &other) {
        openHdmi(other);
        VirtualQpix::unplug();
        VirtualQpix::plug();
    }) << VirtualQpix::HdmiProductId << false;
    // A claim covers one device, so a held HDMI unit leaves the SDI unit free to open.
    QTest::newRow("another device held")
        << DeviceSet::HdmiAndSdi << OtherProgram(openHdmi) << VirtualQpix::SdiProductId << false;
}

void TestDevice::claimExcludesOtherHandles()
{
    QFETCH(DeviceSet, devices);
    QFETCH(OtherProgram, other);
    QFETCH(quint16, productId);
    QFETCH(bool, refused);

    VirtualQpix::Config config;
    config.devices = devices;
    VirtualQpix::reset(config);
    // Lives in this same process, which is why the holder's text is expected to end with the
    // test's own process id.
    WinHID otherProgram;
    other(otherProgram);
    // Unit 1 is the SDI one when both are present. Counted after the other program has acted, so
    // that reports from its own open are not taken for ours.
    const quint64 reportsBefore = VirtualQpix::state(devices == DeviceSet::HdmiAndSdi ? 1 : 0).outputReports;

    QCOMPARE(hidDevice.open(WinHID::VendorId, productId), refused ? -1 : 0);
    QCOMPARE(hidDevice.isOpen(), !refused);
    QCOMPARE(hidDevice.lastOpenFailure(), refused ? WinHID::OpenFailure::InUse : WinHID::OpenFailure::None);
    if (refused) {
        QVERIFY(hidDevice.lastOpenPath().startsWith(QString::fromStdString(VirtualQpix::nodeDirectory())));
        // Who holds it, so the user knows which program to close.
        QVERIFY2(hidDevice.lastOpenHolder().endsWith(
                     QStringLiteral("process %1").arg(QCoreApplication::applicationPid())),
            qPrintable(hidDevice.lastOpenHolder()));
        // The refused open must not have sent the device anything, since that would disturb the
        // program using it.
        QCOMPARE(VirtualQpix::state().outputReports, reportsBefore);
        // Refused now, yet free again the moment the other program lets go.
        otherProgram.close();
        QCOMPARE(hidDevice.open(WinHID::VendorId, productId), 0);
    }
}

// A read has three outcomes in these tests: 64 for a report, 0 when the wait expires, and -1 when
// the device is gone or a stop was requested.
void TestDevice::readExpiresOnASilentDevice()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    std::array<quint8, 64> answer {};
    // Nothing was asked, so nothing arrives: the wait is bounded and reports 0.
    QCOMPARE(hidDevice.read(0, answer.data(), 64), 0);
}

void TestDevice::pendingInputIsDiscarded()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    QCOMPARE(hidDevice.discardPendingInput(), 0);
    const std::array<quint8, 64> request {0x77};
    // Each write is answered by one report; left unread, three of them queue up.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(hidDevice.write(0, request.data(), 64), 65);
    // The result is the number of reports thrown away, and the read that then expires shows that
    // none was left.
    QCOMPARE(hidDevice.discardPendingInput(), 3);
    std::array<quint8, 64> answer {};
    QCOMPARE(hidDevice.read(0, answer.data(), 64), 0);
    // What comes after is read as before.
    QCOMPARE(hidDevice.write(0, request.data(), 64), 65);
    QCOMPARE(hidDevice.read(0, answer.data(), 64), 64);

    hidDevice.close();
    // Without a handle the answer is -1, which keeps it apart from 0, an open device with nothing
    // pending.
    QCOMPARE(hidDevice.discardPendingInput(), -1);
}

void TestDevice::unpluggedDeviceFailsAtOnce()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    std::array<quint8, 64> buffer {0x77};

    // A read already waiting wakes with -1 when the device goes.
    QThread *unplugger = QThread::create([] {
        QThread::msleep(50);
        VirtualQpix::unplug();
    });
    // Without the stall the answer to the write would arrive and the read would return 64 before
    // the unplug.
    VirtualQpix::setStalled(true);
    QCOMPARE(hidDevice.write(0, buffer.data(), 64), 65);
    // Started after the write, so that the report still goes out; the 50 ms give the read time to
    // be waiting when the device goes.
    unplugger->start();
    QCOMPARE(hidDevice.read(0, buffer.data(), 64), -1);
    // A QThread must have finished before it is deleted.
    unplugger->wait();
    delete unplugger;

    QCOMPARE(hidDevice.write(0, buffer.data(), 64), -1);
    QCOMPARE(hidDevice.read(0, buffer.data(), 64), -1);
    QVERIFY(hidDevice.enumerate().isEmpty());
}

void TestDevice::stopRequestEndsTraffic()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    int writeResult = 0;
    int readResult = 0;
    QThread *worker = QThread::create([&] {
        // The thread interrupts itself before its first call, so both calls meet a request already
        // made and the outcome does not depend on timing.
        QThread::currentThread()->requestInterruption();
        const std::array<quint8, 64> request {0x77};
        std::array<quint8, 64> answer {};
        writeResult = hidDevice.write(0, request.data(), 64);
        readResult = hidDevice.read(0, answer.data(), 64);
    });
    VirtualQpix::clearTraffic();
    worker->start();
    // The results are plain ints written by the worker; they may be read only once it has
    // finished.
    worker->wait();
    delete worker;
    QCOMPARE(writeResult, -1);
    QCOMPARE(readResult, -1);
    // The write did not just report failure: nothing reached the device.
    QVERIFY(VirtualQpix::traffic().empty());
}

void TestDevice::exchangeHoldsOffOtherThreads()
{
    VirtualQpix::reset(VirtualQpix::Config());
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    const std::array<quint8, 64> request {0x77};
    std::atomic<bool> written {false};
    QThread *other = QThread::create([&] {
        hidDevice.write(0, request.data(), 64);
        written = true;
    });
    {
        // The holder's own reports pass; another thread's report waits until the exchange is over.
        const auto exchange = hidDevice.exclusive();
        // The same thread may take the exchange again while holding it, so the lock has to count
        // its holder's claims.
        const auto nested = hidDevice.exclusive();
        // Started once the exchange is held; earlier, its write could get through first.
        other->start();
        QCOMPARE(hidDevice.write(0, request.data(), 64), 65);
        // Time enough for the other thread to reach its write, and to set the flag if it were not
        // held back.
        QThread::msleep(100);
        QVERIFY(!written);
    }
    // Outside the block on purpose: waited for while the exchange is held, the other thread could
    // not finish.
    QVERIFY(other->wait(5000));
    delete other;
    QVERIFY(written);
}

void TestDevice::identification_data()
{
    // The value column is the product id when a device is found, and otherwise the code that says
    // why not.
    QTest::addColumn<DeviceSet>("devices");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("value");

    QTest::newRow("none") << DeviceSet::None << false << int(IdentifyNoDevice);
    QTest::newRow("HDMI") << DeviceSet::Hdmi << true << 0x15AD;
    QTest::newRow("SDI") << DeviceSet::Sdi << true << 0x15AE;
    QTest::newRow("HDMI and SDI") << DeviceSet::HdmiAndSdi << false << int(IdentifyTooMany);
    QTest::newRow("two interfaces") << DeviceSet::HdmiTwoInterfaces << false << int(IdentifyTooMany);
    QTest::newRow("unknown product id") << DeviceSet::Unknown << false << int(IdentifyPidUnrecognized);
}

void TestDevice::identification()
{
    QFETCH(DeviceSet, devices);
    QFETCH(bool, found);
    QFETCH(int, value);

    VirtualQpix::Config config;
    config.devices = devices;
    VirtualQpix::reset(config);

    QList<uint32_t> reported;
    const auto record = [&](uint32_t type) { reported.append(type); };
    const DeviceIdentity discovery = identifyDevice(IdentifyVariant::Discovery, record);
    QCOMPARE(discovery.found, found);
    QCOMPARE(discovery.value, value);
    QCOMPARE(reported, found ? QList<uint32_t> {uint32_t(value)} : QList<uint32_t> {});

    // Given the same callback, Monitor must not call it: the list keeps the single entry from
    // Discovery, or stays empty.
    const DeviceIdentity monitor = identifyDevice(IdentifyVariant::Monitor, record);
    QCOMPARE(monitor.found, found);
    QCOMPARE(monitor.value, value);
    QCOMPARE(reported.size(), found ? 1 : 0);
    // Identifying leaves no handle open, whether or not it found a device.
    QVERIFY(!hidDevice.isOpen());
}

void TestDevice::deviceAppearingLater()
{
    VirtualQpix::Config config;
    // The device shows from the third enumeration on, so the calls below also prove that each of
    // the first two enumerates just once: if either did so twice, the second call would already
    // find it.
    config.appearAtEnumeration = 3;
    VirtualQpix::reset(config);
    QCOMPARE(identifyDevice(IdentifyVariant::Monitor).value, int(IdentifyNoDevice));
    QCOMPARE(identifyDevice(IdentifyVariant::Monitor).value, int(IdentifyNoDevice));
    QVERIFY(identifyDevice(IdentifyVariant::Monitor).found);
}

QTEST_GUILESS_MAIN(TestDevice)
#include "tst_device.moc"
