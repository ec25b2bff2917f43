// The hidapi semantics the program and the other tests rely on: enumeration, report framing, the input
// queue, unplugging and the injected faults.

#include "busview.h"
#include "qpixclient.h"
#include "virtualqpix.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define QPIX_TEST_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QPIX_TEST_ASAN
#endif
#endif

using namespace QpixTest;

namespace {

// The two fields of a listed device that the tables compare. QCOMPARE on a QList<Record> needs the
// equality operator.
struct Record
{
    quint16 productId;
    int interfaceNumber;
    bool operator==(const Record &o) const
    {
        return productId == o.productId && interfaceNumber == o.interfaceNumber;
    }
};

// Copies the records in listed order before the hidapi list is freed, so the result does not point
// into it. An id of 0 matches any, and an empty bus gives a null list and so an empty result. Each
// call counts as one enumeration for the device, which deviceAppearsAtNthEnumeration() depends on.
QList<Record> enumerate(unsigned short vendorId, unsigned short productId)
{
    QList<Record> records;
    hid_device_info *devices = hid_enumerate(vendorId, productId);
    for (hid_device_info *d = devices; d; d = d->next) {
        records.append({d->product_id, d->interface_number});
    }
    hid_free_enumeration(devices);
    return records;
}

// Counts records, not devices: a device with two interfaces adds 2.
int enumerationCount()
{
    return enumerate(0, 0).size();
}

VirtualQpix::Config configWith(VirtualQpix::DeviceSet devices)
{
    VirtualQpix::Config config;
    config.devices = devices;
    return config;
}

} // namespace

// These types are used as columns in the data tables below, which needs them declared to Qt's
// meta-type system.
Q_DECLARE_METATYPE(VirtualQpix::Config)
Q_DECLARE_METATYPE(VirtualQpix::DeviceSet)
Q_DECLARE_METATYPE(QList<Record>)
Q_DECLARE_METATYPE(QList<int>)

class TestVirtualHid : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test and before every row of a table, so no fault, handle state or traffic
    // carries over. A test that needs another setup resets again. The default is one HDMI device
    // that answers.
    void init() { VirtualQpix::reset(VirtualQpix::Config()); }
    void cleanupTestCase() { VirtualQpix::reset(configWith(VirtualQpix::DeviceSet::None)); }

    void enumerationFollowsConfiguredSet_data();
    void enumerationFollowsConfiguredSet();
    void writePadsToFullReport_data();
    void writePadsToFullReport();
    void inputQueueAndTimedReads();
    void unplugWakesBlockedReadAndFailsLaterCalls();
    void unplugOfOneUnitLeavesTheOthersAlone();
    void faultsOnOutputReportCounts_data();
    void faultsOnOutputReportCounts();
    void deviceAppearsAtNthEnumeration();
    void openDeniedRefusesLikeHidraw_data();
    void openDeniedRefusesLikeHidraw();
    void stallSwallowsRequestsUntilReleased();
    void callsFromSeveralThreads();
    void unitsComeAndGoWhileOthersUpdate();
    void environmentConfiguresDeviceAndFiles();
    void unitsRunFirmwareOfTheirOwn();
    void unitListsFromEnvironment_data();
    void unitListsFromEnvironment();
    void preloadedIntoProgramLinkedToHidapi_data();
    void preloadedIntoProgramLinkedToHidapi();
};

void TestVirtualHid::enumerationFollowsConfiguredSet_data()
{
    using VirtualQpix::DeviceSet;
    QTest::addColumn<DeviceSet>("devices");
    QTest::addColumn<int>("vendorFilter");
    QTest::addColumn<int>("productFilter");
    QTest::addColumn<QList<Record>>("expected");

    // Product 0x15AD is the HDMI model and 0x15AE the SDI one; both are on interface 0 unless a
    // row says otherwise.
    const Record hdmi {0x15AD, 0};
    const Record sdi {0x15AE, 0};
    QTest::newRow("none") << DeviceSet::None << 0x1F6A << 0 << QList<Record> {};
    QTest::newRow("hdmi") << DeviceSet::Hdmi << 0x1F6A << 0 << QList<Record> {hdmi};
    QTest::newRow("sdi") << DeviceSet::Sdi << 0x1F6A << 0 << QList<Record> {sdi};
    QTest::newRow("hdmi+sdi") << DeviceSet::HdmiAndSdi << 0x1F6A << 0 << QList<Record> {hdmi, sdi};
    QTest::newRow("hdmi+sdi, sdi only") << DeviceSet::HdmiAndSdi << 0x1F6A << 0x15AE << QList<Record> {sdi};
    QTest::newRow("hdmi+sdi, any vendor") << DeviceSet::HdmiAndSdi << 0 << 0 << QList<Record> {hdmi, sdi};
    // One device listed twice under the same ids, told apart by interface number and path alone.
    QTest::newRow("two interfaces") << DeviceSet::HdmiTwoInterfaces << 0x1F6A << 0
                                    << QList<Record> {hdmi, Record {0x15AD, 1}};
    QTest::newRow("unknown product") << DeviceSet::Unknown << 0x1F6A << 0
                                     << QList<Record> {Record {0x15AF, 0}};
    // The device is on the bus in this row and the next, but one of the two ids does not match, so
    // the list stays empty.
    QTest::newRow("other vendor filter") << DeviceSet::Hdmi << 0x046D << 0 << QList<Record> {};
    QTest::newRow("other product filter") << DeviceSet::Hdmi << 0x1F6A << 0x15AE << QList<Record> {};
}

void TestVirtualHid::enumerationFollowsConfiguredSet()
{
    QFETCH(VirtualQpix::DeviceSet, devices);
    QFETCH(int, vendorFilter);
    QFETCH(int, productFilter);
    QFETCH(QList<Record>, expected);
    VirtualQpix::reset(configWith(devices));

    QCOMPARE(enumerate(quint16(vendorFilter), quint16(productFilter)), expected);

    // Every listed record opens by its path; opening by ids takes the first match, interface 0.
    hid_device_info *list = hid_enumerate(quint16(vendorFilter), quint16(productFilter));
    // A set, so two records that share a path would make it smaller than the expected list.
    QSet<QByteArray> paths;
    for (hid_device_info *d = list; d; d = d->next) {
        paths.insert(d->path);
        // Asking the opened handle for its interface shows that the path led to this very record
        // and not to the other interface of the same device.
        hid_device *byPath = hid_open_path(d->path);
        QVERIFY(byPath);
        QCOMPARE(hid_get_device_info(byPath)->interface_number, d->interface_number);
        hid_close(byPath);
        hid_device *byIds = hid_open(d->vendor_id, d->product_id, nullptr);
        QVERIFY(byIds);
        QCOMPARE(hid_get_device_info(byIds)->interface_number, 0);
        wchar_t serial[16] = {};
        // The size is given in wide characters, not bytes. Ten digits and the terminator fit in
        // 16.
        QCOMPARE(hid_get_serial_number_string(byIds, serial, 16), 0);
        QCOMPARE(QString::fromWCharArray(serial), QStringLiteral("0123456789"));
        hid_close(byIds);
    }
    QCOMPARE(paths.size(), expected.size());
    hid_free_enumeration(list);
    // The loop above does not run on an empty bus, so the refusal to open is checked on its own.
    if (devices == VirtualQpix::DeviceSet::None)
        QVERIFY(!hid_open(0x1F6A, 0x15AD, nullptr));
}

void TestVirtualHid::writePadsToFullReport_data()
{
    // The length given to hid_write, which includes the report id in front: 65 is one id byte and
    // the 64 bytes of a full report.
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("reportId");
    QTest::addColumn<int>("expected");

    // Like hidraw, the result is the count given; the device still receives a full report.
    QTest::newRow("report id only") << 1 << 0 << 1;
    QTest::newRow("erase command, 19") << 19 << 0 << 19;
    QTest::newRow("FU command, 25") << 25 << 0 << 25;
    QTest::newRow("full report, 65") << 65 << 0 << WriteResult;
    QTest::newRow("empty") << 0 << 0 << -1;
    QTest::newRow("longer than the report") << 66 << 0 << -1;
    // The device uses no numbered reports, so an id other than 0 is refused even at the right
    // length.
    QTest::newRow("numbered report") << 65 << 1 << -1;
}

void TestVirtualHid::writePadsToFullReport()
{
    QFETCH(int, length);
    QFETCH(int, reportId);
    QFETCH(int, expected);
    Client client;
    QVERIFY(client.open(0x15AD));

    // Larger than the longest length in the table, 66, so that row still reads inside the array.
    // The filler is not zero, so padding taken from the buffer instead of zeros would show.
    std::array<quint8, 80> buffer;
    buffer.fill(0xEE);
    buffer[0] = quint8(reportId);
    buffer[1] = 0x33; // an unknown command: the device only records it
    QCOMPARE(hid_write(client.handle(), buffer.data(), size_t(length)), expected);

    const auto traffic = VirtualQpix::traffic();
    // A refused write must not reach the device at all, and the handle must carry an error text.
    if (expected < 0) {
        QVERIFY(traffic.empty());
        QVERIFY(QString::fromWCharArray(hid_error(client.handle())) != QLatin1String("Success"));
        return;
    }
    QCOMPARE(int(traffic.size()), 1);
    for (int i = 0; i < ReportSize; ++i) {
        // Report byte i is buffer byte i + 1, because the id comes first. With a length of 19,
        // report bytes 0 to 17 come from the buffer and 18 to 63 must be zero.
        const quint8 sent = i + 1 < length ? buffer[size_t(i + 1)] : 0;
        QCOMPARE(traffic[0].bytes[size_t(i)], sent);
    }
}

void TestVirtualHid::inputQueueAndTimedReads()
{
    Client client;
    QVERIFY(client.open(0x15AD));

    // Nothing asked, nothing queued: a timed read expires with 0, a non-blocking read returns 0 at once.
    QCOMPARE(client.read(SilenceTimeoutMs).result, 0);
    QCOMPARE(hid_set_nonblocking(client.handle(), 1), 0);
    // One byte more than a report, so a result of ReportSize further down shows that no report id
    // was put in front.
    std::array<quint8, ReportSize + 1> buffer {};
    QCOMPARE(hid_read(client.handle(), buffer.data(), buffer.size()), 0);
    // Blocking mode has to be back before the plain hid_read below, which relies on waiting for
    // its answer.
    QCOMPARE(hid_set_nonblocking(client.handle(), 0), 0);

    // Two requests, two answers queued in order; the report id is not part of what a read returns.
    QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), WriteResult);
    QCOMPARE(client.send(CmdReadFlashStatus, 0, 0), WriteResult);
    QCOMPARE(hid_read(client.handle(), buffer.data(), buffer.size()), ReportSize);
    QCOMPARE(buffer[1], quint8(0x77));
    QCOMPARE(buffer[12], quint8(1)); // fx3Major, proving byte 0 of the buffer is data byte 0
    // The second request was sent before the first answer was read, so this checks that answers
    // wait in the queue and keep their order.
    const Answer second = client.read();
    QCOMPARE(second.result, ReportSize);
    QCOMPARE(second.echo(), quint8(0xAA));
    QCOMPARE(client.read(SilenceTimeoutMs).result, 0);

    // A short buffer takes the head of the report, as a hidraw read does.
    QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), WriteResult);
    // The remaining 54 bytes of the report are dropped: the next read below returns the next
    // report and not the rest of this one.
    QCOMPARE(hid_read_timeout(client.handle(), buffer.data(), 10, ReadTimeoutMs), 10);

    // Reports the device sends on its own stay queued before later answers.
    VirtualQpix::Report unsolicited {};
    // Byte 1 of a report is the echo, the byte that tells the answers apart here.
    unsolicited[1] = 0x42;
    VirtualQpix::queueInputReport(unsolicited);
    // request() takes the oldest report in the queue, which is the unsolicited one. Its own answer
    // is still waiting and comes with the next read.
    const Answer answer = client.request(CmdReadCurrentReport);
    QCOMPARE(answer.echo(), quint8(0x42));
    QCOMPARE(client.read().echo(), quint8(0x77));
}

void TestVirtualHid::unplugWakesBlockedReadAndFailsLaterCalls()
{
    Client client;
    QVERIFY(client.open(0x15AD));
    QVERIFY(client.enterFUMode());

    // Starts at a value the read is not expected to return, so the check after the join cannot
    // pass on the initial value.
    std::atomic<int> blockedResult {1};
    std::thread reader([&] {
        std::array<quint8, ReportSize + 1> buffer {};
        blockedResult = hid_read(client.handle(), buffer.data(), buffer.size());
    });
    // The reader is blocked (nothing queued); unplugging must wake it, however late it got there.
    QTest::qWait(20);
    VirtualQpix::unplug();
    // The join comes before the result is looked at. A reader that was not woken would keep the
    // test waiting here.
    reader.join();
    QCOMPARE(blockedResult.load(), -1);

    QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), -1);
    QCOMPARE(client.read(ReadTimeoutMs).result, -1);
    QCOMPARE(enumerationCount(), 0);
    QVERIFY(!hid_open(0x1F6A, 0x15AD, nullptr));
    QVERIFY(!VirtualQpix::state().present);

    // Plugged back: listed again, the old handle stays dead, a new one finds the device out of FU mode.
    VirtualQpix::plug();
    QCOMPARE(enumerationCount(), 1);
    QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), -1);
    Client fresh;
    QVERIFY(fresh.open(0x15AD));
    // Out of FU mode the status answer echoes 0x77; in FU mode it echoes 0x0A, as the next test
    // shows.
    QCOMPARE(fresh.request(CmdReadCurrentReport).echo(), quint8(0x77));
}

void TestVirtualHid::unplugOfOneUnitLeavesTheOthersAlone()
{
    VirtualQpix::Config config;
    config.units = 3;
    VirtualQpix::reset(config);
    // The three units share their vendor and product ids, so only the path picks a particular one.
    Client first(hid_open_path(unitPath(0).constData()));
    Client second(hid_open_path(unitPath(1).constData()));
    QVERIFY(first.handle() && second.handle());
    QVERIFY(first.enterFUMode());
    QVERIFY(second.enterFUMode());
    const Bytes page = pattern(PageSize, 4);
    // programPage() takes a page number: page 0x601 of 256 bytes starts at byte address 0x60100,
    // where compareFlash() looks for it below.
    QVERIFY(second.programPage(0x601, page));

    std::atomic<int> blockedResult {1};
    std::thread reader([&] {
        std::array<quint8, ReportSize + 1> buffer {};
        blockedResult = hid_read(second.handle(), buffer.data(), buffer.size());
    });
    QTest::qWait(20);
    QVERIFY(VirtualQpix::unplugUnit(1));
    reader.join();
    QCOMPARE(blockedResult.load(), -1);
    // The handle fails as after a full unplug, although two devices with the same ids are still on
    // the bus.
    QCOMPARE(second.send(CmdReadCurrentReport, 0, 0), -1);
    QCOMPARE(unitsSeen(3), QStringLiteral("Q-Q"));
    // The unit beside it goes on where it was, in FU mode.
    QCOMPARE(first.request(CmdReadCurrentReport).echo(), quint8(0x0A));

    // Back on its own: its old handle stays dead; powered on afresh, with its flash and serial number.
    QVERIFY(VirtualQpix::plugUnit(1));
    QCOMPARE(unitsSeen(3), QStringLiteral("QQQ"));
    QCOMPARE(second.send(CmdReadCurrentReport, 0, 0), -1);
    Client fresh(hid_open_path(unitPath(1).constData()));
    QVERIFY(fresh.handle());
    const Answer status = fresh.request(CmdReadCurrentReport);
    QCOMPARE(status.echo(), quint8(0x77));
    QCOMPARE(status.serial(), QByteArray("0123456701"));
    // compareFlash() returns a description of the difference, so an empty string means that the
    // page survived the power cycle.
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(0x60100, page, 1)), QString());
    QVERIFY(VirtualQpix::state(0).inFUMode);
    // Units are numbered from 0, so with three of them number 3 is the first that does not exist.
    QVERIFY(!VirtualQpix::plugUnit(3));
    QVERIFY(!VirtualQpix::unplugUnit(3));
}

void TestVirtualHid::faultsOnOutputReportCounts_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    // One entry for each round of a write followed by a read. A good write gives 65, the report
    // with its id, and a good read 64. A read of 0 is silence and -1 an error.
    QTest::addColumn<QList<int>>("writeResults");
    QTest::addColumn<QList<int>>("readResults");
    QTest::addColumn<int>("recordsAfter");

    VirtualQpix::Config c;
    QTest::newRow("healthy") << c << QList<int> {65, 65, 65} << QList<int> {64, 64, 64} << 1;
    c.latencyUs = 1000;
    QTest::newRow("latency") << c << QList<int> {65, 65, 65} << QList<int> {64, 64, 64} << 1;
    // Back to the defaults before each new fault, so that the rows do not add up their faults.
    c = {};
    // The second write is still accepted, but the device is gone before its answer can be read: 65
    // and then -1. After that writes fail as well and nothing is listed.
    c.unplugAfterReports = 2;
    QTest::newRow("unplug after 2") << c << QList<int> {65, 65, -1} << QList<int> {64, -1, -1} << 0;
    c = {};
    // Unlike an unplug, a stall keeps accepting writes and the device stays listed; only the third
    // answer is missing.
    c.stallAfterReports = 2;
    QTest::newRow("stall after 2") << c << QList<int> {65, 65, 65} << QList<int> {64, 64, 0} << 1;
    c = {};
    // Zero is a setting of its own and not the same as unset: no request at all is answered.
    c.stallAfterReports = 0;
    QTest::newRow("stalled from the start") << c << QList<int> {65, 65, 65} << QList<int> {0, 0, 0} << 1;
    c = {};
    // Writes are counted from 1. The second one fails and so has no answer to read, and the third
    // works again.
    c.failWrite = 2;
    QTest::newRow("write 2 fails") << c << QList<int> {65, -1, 65} << QList<int> {64, 0, 64} << 1;
    c = {};
    c.failAllWrites = true;
    QTest::newRow("all writes fail") << c << QList<int> {-1, -1, -1} << QList<int> {0, 0, 0} << 1;
    c = {};
    c.secondDeviceAfter = 2;
    QTest::newRow("second device after 2") << c << QList<int> {65, 65, 65} << QList<int> {64, 64, 64} << 2;
    // Keeps secondDeviceAfter from the row above and changes only which product turns up.
    c.secondDeviceProductId = 0x15AE;
    QTest::newRow("second SDI after 2") << c << QList<int> {65, 65, 65} << QList<int> {64, 64, 64} << 2;
}

void TestVirtualHid::faultsOnOutputReportCounts()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(QList<int>, writeResults);
    QFETCH(QList<int>, readResults);
    QFETCH(int, recordsAfter);
    VirtualQpix::reset(config);
    Client client;
    QVERIFY(client.open(0x15AD));

    for (int i = 0; i < writeResults.size(); ++i) {
        QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), writeResults[i]);
        const int expectedRead = readResults[i];
        // Where silence is expected the read has to run out its timeout, so those rounds use
        // SilenceTimeoutMs.
        QCOMPARE(client.read(expectedRead == 0 ? SilenceTimeoutMs : ReadTimeoutMs).result, expectedRead);
    }
    QCOMPARE(enumerationCount(), recordsAfter);
    // An added device of the same product is found together with the first, which makes 2; an SDI
    // one is found alone, which makes 1.
    if (recordsAfter == 2)
        QCOMPARE(enumerate(0x1F6A, config.secondDeviceProductId).size(),
            config.secondDeviceProductId == 0x15AD ? 2 : 1);
}

void TestVirtualHid::deviceAppearsAtNthEnumeration()
{
    VirtualQpix::Config config;
    config.appearAtEnumeration = 3;
    VirtualQpix::reset(config);

    // Opening by ids fails while the device is not there yet, and it does not count as an
    // enumeration: the total below is 4, the four calls that list the bus.
    QVERIFY(!hid_open(0x1F6A, 0x15AD, nullptr));
    QCOMPARE(enumerationCount(), 0);
    QCOMPARE(enumerationCount(), 0);
    // The third listing is the first to show the device, and it stays from then on.
    QCOMPARE(enumerationCount(), 1);
    QCOMPARE(enumerationCount(), 1);
    QCOMPARE(VirtualQpix::state().enumerations, quint64(4));
    Client client;
    QVERIFY(client.open(0x15AD));
}

void TestVirtualHid::openDeniedRefusesLikeHidraw_data()
{
    QTest::addColumn<VirtualQpix::DeviceSet>("devices");
    QTest::newRow("hdmi") << VirtualQpix::DeviceSet::Hdmi;
    QTest::newRow("sdi") << VirtualQpix::DeviceSet::Sdi;
    QTest::newRow("two interfaces") << VirtualQpix::DeviceSet::HdmiTwoInterfaces;
}

void TestVirtualHid::openDeniedRefusesLikeHidraw()
{
    QFETCH(VirtualQpix::DeviceSet, devices);
    VirtualQpix::Config config = configWith(devices);
    config.openDenied = true;
    VirtualQpix::reset(config);
    // The text hidapi leaves as its global error when a device node may not be opened, with the
    // path filled in.
    const auto refusal = [](const char *path) {
        return QStringLiteral("Failed to open a device with path '%1': Permission denied")
            .arg(QLatin1String(path));
    };

    // Listed as ever; only opening is refused, with errno and hidapi's global error text.
    hid_device_info *list = hid_enumerate(0x1F6A, 0);
    QVERIFY(list);
    const quint16 productId = list->product_id;
    for (hid_device_info *d = list; d; d = d->next) {
        errno = 0;
        const hid_device *byPath = hid_open_path(d->path);
        // Saved at once, because the calls behind the checks may change errno before it is
        // compared.
        const int byPathErrno = errno;
        QVERIFY(!byPath);
        QCOMPARE(byPathErrno, EACCES);
        QCOMPARE(QString::fromWCharArray(hid_error(nullptr)), refusal(d->path));
    }
    errno = 0;
    const hid_device *byIds = hid_open(0x1F6A, productId, nullptr);
    const int byIdsErrno = errno;
    QVERIFY(!byIds);
    QCOMPARE(byIdsErrno, EACCES);
    // hid_open goes through the first listed node of the device.
    QCOMPARE(QString::fromWCharArray(hid_error(nullptr)), refusal(list->path));
    hid_free_enumeration(list);
    QCOMPARE(enumerate(0x1F6A, 0).size(), devices == VirtualQpix::DeviceSet::HdmiTwoInterfaces ? 2 : 1);

    // Nothing listed under the ids or the path: not found, not refused.
    errno = 0;
    // Asks for whichever of the two products is not on the bus, so the same line works for every
    // row.
    const hid_device *otherIds = hid_open(0x1F6A, productId == 0x15AD ? 0x15AE : 0x15AD, nullptr);
    const hid_device *otherPath = hid_open_path("virtual-qpix:9:0");
    const int notFoundErrno = errno;
    QVERIFY(!otherIds);
    QVERIFY(!otherPath);
    QCOMPARE(notFoundErrno, 0);
    // The refusals above left their text in the global error, so it must have been replaced by the
    // failed lookups.
    QVERIFY(!QString::fromWCharArray(hid_error(nullptr)).contains(QLatin1String("Permission denied")));

    // Lifts the refusal on the running bus, without the reset that would also bring a fresh
    // device.
    VirtualQpix::setOpenDenied(false);
    Client client;
    QVERIFY(client.open(productId));
}

void TestVirtualHid::stallSwallowsRequestsUntilReleased()
{
    Client client;
    QVERIFY(client.open(0x15AD));
    VirtualQpix::setStalled(true);
    // The write succeeds as usual, so a caller notices a stall only by the missing answer.
    QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), WriteResult);
    QCOMPARE(client.read(SilenceTimeoutMs).result, 0);
    VirtualQpix::setStalled(false);
    QCOMPARE(client.request(CmdReadCurrentReport).result, ReportSize);
    QCOMPARE(client.read(SilenceTimeoutMs).result, 0); // the swallowed request never comes back
    const auto traffic = VirtualQpix::traffic();
    // The swallowed request, the second request and its answer. Traffic records what was sent even
    // when the device stays silent.
    QCOMPARE(int(traffic.size()), 3);
    QVERIFY(QString::fromStdString(traffic[0].text).endsWith(QLatin1String("[stalled]")));
}

void TestVirtualHid::callsFromSeveralThreads()
{
    constexpr int Rounds = 300;
    Client client;
    QVERIFY(client.open(0x15AD));
    // The threads count their failures here and leave the Qt Test checks to the main thread,
    // because a failing check would only return from the lambda it stands in.
    std::atomic<int> failures {0};
    std::atomic<bool> done {false};

    std::thread exchanger([&] {
        for (int i = 0; i < Rounds; ++i) {
            if (client.request(CmdReadCurrentReport).result != ReportSize)
                ++failures;
        }
        done = true;
    });
    // Lists the bus without pause until the exchanger is done. A count other than 1 would mean
    // that the traffic of another thread disturbed the listing.
    std::thread enumerator([&] {
        while (!done) {
            if (enumerationCount() != 1)
                ++failures;
        }
    });
    std::thread observer([&] {
        while (!done) {
            // A new handle in each round, opened and closed while the exchanger uses its own. An
            // answer must still reach the handle that asked for it.
            Client other;
            if (!other.open(0x15AD))
                ++failures;
            VirtualQpix::state();
            VirtualQpix::traffic();
        }
    });
    exchanger.join();
    enumerator.join();
    observer.join();
    QCOMPARE(failures.load(), 0);
    // Only the exchanger sends reports, one for each round, so the device must have counted
    // exactly 300.
    QCOMPARE(VirtualQpix::state().outputReports, quint64(Rounds));
}

void TestVirtualHid::unitsComeAndGoWhileOthersUpdate()
{
    // A full hub: three units update on threads of their own while the others, blank boards among them,
    // are plugged in and out, asked for their status and listed, all at once.
    constexpr size_t Units = VirtualQpix::MaxUnits;
    constexpr size_t Updating = 3;
    constexpr int Rounds = 4;
    VirtualQpix::Config config;
    config.units = int(Units);
    // Starts at the first unit that is not updating: 3, 10, 17 and so on are blank boards. The
    // absent units below are 4, 9, 14 and so on. Unit 24 is on both lists and comes back as a
    // blank board.
    for (size_t unit = Updating; unit < Units; unit += 7)
        config.bootLoaderUnits.push_back(unit);
    for (size_t unit = Updating + 1; unit < Units; unit += 5)
        config.absentUnits.push_back(unit);
    VirtualQpix::reset(config);
    std::atomic<int> failures {0};
    // Number of updaters still at work. The two threads that disturb them run until it reaches 0.
    std::atomic<size_t> updating {Updating};

    std::vector<std::thread> threads;
    for (size_t unit = 0; unit < Updating; ++unit) {
        // The unit is captured by value because the loop changes it while the threads start.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, unit] {
            Client client(hid_open_path(unitPath(unit).constData()));
            bool done = client.handle() && client.enterFUMode();
            for (int round = 0; round < Rounds && done; ++round) {
                // Each unit and round has its own seed: unit 2 in round 3 uses 2 * 4 + 3 = 11.
                // Data left from an earlier round or written to another unit would therefore not
                // compare equal.
                const Bytes image = pattern(8 * PageSize, quint8(unit * Rounds + size_t(round)));
                // The steps are joined by &&, so the first one that fails ends this unit's rounds
                // and is counted once.
                done = client.erase(0) == WriteResult && client.waitReady() >= 0
                    && client.programImage(0, image) && VirtualQpix::compareFlash(0, image, unit).empty();
            }
            failures += !done;
            // Counted down after a failure too, otherwise the loops that wait for 0 would not end.
            --updating;
        });
    }
    threads.emplace_back([&] {
        // A generator for each thread, since one shared between them would need a lock. The fixed
        // seed repeats the same choices on every run, though not the same timing.
        std::minstd_rand random(1);
        while (updating > 0) {
            // Picks from unit 3 upwards, so the units being updated are not pulled out.
            const size_t unit = Updating + random() % (Units - Updating);
            // Plugging in a present unit or unplugging an absent one also returns true, so a
            // random order of commands gives no false failures.
            if (!(random() % 2 ? VirtualQpix::plugUnit(unit) : VirtualQpix::unplugUnit(unit)))
                ++failures;
        }
    });
    threads.emplace_back([&] {
        std::minstd_rand random(2);
        while (updating > 0) {
            // Any answer or none: the unit may leave at any moment; the call must still return.
            Client client(hid_open_path(unitPath(Updating + random() % (Units - Updating)).constData()));
            // There is no handle when the unit is absent at this moment or is a blank board, which
            // is no HID device.
            if (client.handle())
                client.request(CmdReadCurrentReport);
            usbDevices();
            VirtualQpix::state(random() % Units);
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);

    // Every unit back, the blank boards as boot loaders; then every other one out. No node stays behind.
    VirtualQpix::plug();
    QString plugged(int(Units), QLatin1Char('Q'));
    for (const size_t unit : config.bootLoaderUnits)
        plugged[int(unit)] = QLatin1Char('B');
    QCOMPARE(unitsSeen(Units), plugged);
    // Takes out the odd units, among them unit 1, which was updating before, and unit 3, a blank
    // board whose B turns into -.
    for (size_t unit = 1; unit < Units; unit += 2) {
        QVERIFY(VirtualQpix::unplugUnit(unit));
        plugged[int(unit)] = QLatin1Char('-');
    }
    QCOMPARE(unitsSeen(Units), plugged);
}

void TestVirtualHid::environmentConfiguresDeviceAndFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("traffic.log"));
    const QString flashPath = dir.filePath(QStringLiteral("flash.bin"));
    // Written as the strings a user would put in the environment, so their parsing is tested as
    // well.
    const QList<QPair<QByteArray, QByteArray>> settings {
        {"QPIX_VIRTUAL_DEVICES", "sdi"},
        {"QPIX_VIRTUAL_CPU_VERSION", "2.300"},
        {"QPIX_VIRTUAL_FPGA_VERSION", "1.7"},
        {"QPIX_VIRTUAL_SERIAL", "00ABCDEF12"},
        {"QPIX_VIRTUAL_BUSY_POLLS_PROGRAM", "3"},
        {"QPIX_VIRTUAL_FAIL_WRITE", "all"},
        {"QPIX_VIRTUAL_STALL_AFTER_REPORTS", "4000"},
        {"QPIX_VIRTUAL_OPEN_DENIED", "1"},
        {"QPIX_VIRTUAL_LOG", logPath.toLocal8Bit()},
        {"QPIX_VIRTUAL_FLASH_FILE", flashPath.toLocal8Bit()},
    };
    const VirtualQpix::Config config = resetFromSettings(settings);

    QCOMPARE(config.devices, VirtualQpix::DeviceSet::Sdi);
    QCOMPARE(config.cpuVersion.major, quint16(2));
    // The minor version does not fit in one byte, which is why the status answer is read with
    // le16() below.
    QCOMPARE(config.cpuVersion.minor, quint16(300));
    QCOMPARE(config.busyPollsProgram, 3);
    QVERIFY(config.failAllWrites);
    // The fallback of -1 tells an unset value from the expected one. The limit is high enough for
    // the exchange below to be answered in full.
    QCOMPARE(config.stallAfterReports.value_or(-1), 4000);
    // No setting names the guard string, so this shows that what is left out keeps its default.
    QCOMPARE(config.fuGuardString, std::string(QPIX_FU_GUARD_STRING));

    QVERIFY(config.openDenied);
    errno = 0;
    const hid_device *refused = hid_open(0x1F6A, 0x15AE, nullptr);
    const int refusedErrno = errno;
    QVERIFY(!refused);
    QCOMPARE(refusedErrno, EACCES);
    // The refusal and the failing writes have been checked by now and would block the rest of the
    // test.
    VirtualQpix::setOpenDenied(false);
    VirtualQpix::setFailAllWrites(false);
    Client client;
    QVERIFY(client.open(0x15AE));
    const Answer status = client.request(CmdReadCurrentReport);
    // Versions are 16-bit values, low byte first: CPU major and minor at 12 and 14, FPGA major and
    // minor at 16 and 18.
    QCOMPARE(status.le16(12), quint16(2));
    QCOMPARE(status.le16(14), quint16(300));
    QCOMPARE(status.le16(18), quint16(7));
    QCOMPARE(status.serial(), QByteArray("00ABCDEF12"));
    QVERIFY(client.enterFUMode());
    // One full page of 256 bytes and 44 bytes of a second one, so a partly filled last page is
    // covered too.
    const Bytes image = pattern(300, 7);
    QVERIFY(client.programImage(0x60100, image));
    client.sendHeader(
        {KindFpga, 0x60000, quint32(image.size()), 0, VirtualQpix::crc32(image.data(), image.size())});
    client.send(CmdVerifyImageCrc, quint16(image.size()), 0x60100);

    QFile flash(flashPath);
    QVERIFY(flash.open(QIODevice::ReadOnly));
    // The file is an image of the whole flash whatever was written, so flash addresses serve as
    // file offsets.
    QCOMPARE(flash.size(), qint64(VirtualQpix::FlashSize));
    QVERIFY(flash.seek(0x60100));
    QCOMPARE(flash.read(qint64(image.size())),
        QByteArray(reinterpret_cast<const char *>(image.data()), int(image.size())));

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLatin1(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line for each recorded report, in either direction. The empty piece after the last line
    // break was skipped by the split and does not count.
    QCOMPARE(lines.size(), int(VirtualQpix::traffic().size()));
    // The line ends with the whole report in hexadecimal: 14 digits as shown and 114 zeros make
    // 128, which is 64 bytes. Command 55 is followed by the length 0100 and the page 00000601,
    // high byte first.
    QVERIFY(lines.contains(QStringLiteral("OUT 0x55 pgmFlashPage length=256 address=0x00000601 | "
                                          "55010000000601")
        + QString(114, QLatin1Char('0'))));
    QVERIFY(
        lines.first().startsWith(QLatin1String("OUT 0x77 readCurrentReport length=0 address=0x00000000")));
    QVERIFY(lines.at(1).startsWith(QLatin1String("IN echo=0x77 status=0x00000000 | ")));
}

void TestVirtualHid::unitsRunFirmwareOfTheirOwn()
{
    // Two CPU versions for three units: the list starts over, so unit 2 runs 1.1 again. The FPGA
    // list has one entry for each unit, and 1.10 is minor version ten.
    const QList<QPair<QByteArray, QByteArray>> settings {
        {"QPIX_VIRTUAL_DEVICES", "hdmi*3"},
        {"QPIX_VIRTUAL_CPU_VERSION", "1.1,2.0"},
        {"QPIX_VIRTUAL_FPGA_VERSION", "1.9,1.9,1.10"},
    };
    resetFromSettings(settings);

    // Unit by unit: CPU and FPGA versions, and the erase plan the CPU version selects.
    const QList<QList<int>> expected {{1, 1, 1, 9, 0x10000}, {2, 0, 1, 9, 0x40000}, {1, 1, 1, 10, 0x10000}};
    // The paths are copied because the list that owns them is freed before the units are opened.
    QStringList paths;
    hid_device_info *devices = hid_enumerate(0x1F6A, 0);
    for (hid_device_info *d = devices; d; d = d->next)
        paths << QString::fromLatin1(d->path);
    hid_free_enumeration(devices);
    QCOMPARE(paths.size(), expected.size());
    for (int unit = 0; unit < expected.size(); ++unit) {
        Client client(hid_open_path(paths.at(unit).toLatin1().constData()));
        QVERIFY(client.handle());
        const Answer status = client.request(CmdReadCurrentReport);
        const QList<int> versions {status.le16(12), status.le16(14), status.le16(16), status.le16(18)};
        // The fifth number of each entry is the erase size, which is no part of the status and is
        // checked below.
        QCOMPARE(versions, expected.at(unit).mid(0, 4));
        QVERIFY(client.enterFUMode());
        QCOMPARE(client.erase(1), WriteResult);
        // Units are listed in the order of their numbers, so the position of a path is also the
        // index for state().
        const VirtualQpix::State state = VirtualQpix::state(size_t(unit));
        QCOMPARE(state.erases.size(), size_t(1));
        QCOMPARE(int(state.erases.front().size), expected.at(unit).at(4));
    }
}

void TestVirtualHid::unitListsFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("absent"); // QPIX_VIRTUAL_ABSENT
    QTest::addColumn<QByteArray>("bootUnits"); // QPIX_VIRTUAL_BOOT_UNITS
    QTest::addColumn<QString>("before"); // four units, as unitsSeen() shows them after the reset
    QTest::addColumn<QString>("plugged"); // and once every unit is plugged in

    // Unit 2 is on both lists: it is missing at first and turns out to be a blank board once it is
    // plugged in.
    QTest::newRow("absent units, blank boards") << QByteArray("0,2") << QByteArray("1,2") << "-B-Q"
                                                << "QBBQ";
    QTest::newRow("all absent") << QByteArray("all") << QByteArray() << "----"
                                << "QQQQ";
    QTest::newRow("all blank") << QByteArray() << QByteArray("all") << "BBBB"
                               << "BBBB";
    // 0x3 is unit 3 written in hexadecimal. 63 is a valid number, so the list is accepted although
    // this bus has four units and nothing to leave out there.
    QTest::newRow("hexadecimal, past the last unit") << QByteArray("0x3,63") << QByteArray("0x0") << "BQQ-"
                                                     << "BQQQ";
    // Refused lists are reported and ignored whole.
    QTest::newRow("beyond the most units") << QByteArray("1,64") << QByteArray("2,-1") << "QQQQ"
                                           << "QQQQ";
    QTest::newRow("an empty entry") << QByteArray("1,,2") << QByteArray("one") << "QQQQ"
                                    << "QQQQ";
}

void TestVirtualHid::unitListsFromEnvironment()
{
    QFETCH(QByteArray, absent);
    QFETCH(QByteArray, bootUnits);
    QFETCH(QString, before);
    QFETCH(QString, plugged);
    QList<QPair<QByteArray, QByteArray>> settings {{"QPIX_VIRTUAL_DEVICES", "hdmi*4"}};
    // An empty column leaves the variable out of the settings altogether instead of setting it to
    // an empty value.
    if (!absent.isEmpty())
        settings.append({"QPIX_VIRTUAL_ABSENT", absent});
    if (!bootUnits.isEmpty())
        settings.append({"QPIX_VIRTUAL_BOOT_UNITS", bootUnits});
    resetFromSettings(settings);

    QCOMPARE(unitsSeen(4), before);
    VirtualQpix::plug();
    QCOMPARE(unitsSeen(4), plugged);
}

void TestVirtualHid::preloadedIntoProgramLinkedToHidapi_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("logLines");

    const QString mode = QStringLiteral("hidapi");
    // The probe prints what its own hidapi calls returned: a write of 2 bytes gives 2 and the
    // answer is a full report. One request and one answer make two log lines.
    QTest::newRow("closes its handle") << QStringLiteral("hdmi") << QStringList {mode}
                                       << QStringLiteral("records=1 write=2 read=64 echo=0x77") << 2;
    // The log and the flash file must be complete even when the program exits without closing its
    // handle.
    QTest::newRow("exits with the handle open")
        << QStringLiteral("hdmi-2if") << QStringList {mode, QStringLiteral("keep-open")}
        << QStringLiteral("records=2 write=2 read=64 echo=0x77") << 2;
    // The probe still exits normally with nothing to open. It prints -2 for both results, and no
    // traffic is logged.
    QTest::newRow("no device") << QStringLiteral("none") << QStringList {mode}
                               << QStringLiteral("records=0 write=-2 read=-2 echo=0x77") << 0;
}

void TestVirtualHid::preloadedIntoProgramLinkedToHidapi()
{
    QFETCH(QString, devices);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QFETCH(int, logLines);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("traffic.log"));
    const QString flashPath = dir.filePath(QStringLiteral("flash.bin"));

    QProcess probe;
    // Starts from this process's environment, so that the probe still finds its libraries, and
    // adds the settings of the row.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The dynamic linker searches a preloaded library first, so the hidapi calls of the probe go
    // to the virtual device although the program is linked to hidapi itself.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_LIBRARY));
    environment.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), devices);
    environment.insert(QStringLiteral("QPIX_VIRTUAL_LOG"), logPath);
    environment.insert(QStringLiteral("QPIX_VIRTUAL_FLASH_FILE"), flashPath);
#ifdef QPIX_TEST_ASAN
    // The probe carries the sanitizer runtime itself, so the preloaded library may come first.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
#endif
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(QPIX_PRELOAD_PROBE), arguments);
    // Also false when the probe could not be started, so a wrong path fails here and not at the
    // output check.
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(QString::fromLatin1(probe.readAllStandardOutput()).trimmed(), expected);

    QFile log(logPath);
    // A log that cannot be opened counts as zero lines, which suits the row without a device.
    const int lines = log.open(QIODevice::ReadOnly) ? log.readAll().count('\n') : 0;
    QCOMPARE(lines, logLines);
    // The flash reaches its file when the handle closes or, failing that, when the process exits.
    QCOMPARE(
        QFileInfo(flashPath).size(), devices == QLatin1String("none") ? 0 : qint64(VirtualQpix::FlashSize));
}

QTEST_GUILESS_MAIN(TestVirtualHid)
#include "tst_virtualhid.moc"
