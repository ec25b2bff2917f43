/*
 * Checks the product's device commands, status waits and CRC against a virtual Q-PIX, by the exact
 * bytes sent as well as by the results returned. init resets the virtual device and opens it
 * through the shared hidDevice, then clears the recorded traffic, so a test sees only its own
 * reports. Tests drive the device into busy, stalled, unplugged or failing states, or queue
 * hand-made answers, and then call the same functions the product uses. Flash commands are mostly
 * preceded by enterFUMode, whose own reports stay in the traffic until it is cleared. The CRC
 * tests use no device traffic.
 */
#include "commandreport.h"
#include "commands.h"
#include "crc32.h"
#include "currentreport.h"
#include "qpixguards.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QtTest>

#include <cstring>
#include <vector>

using VirtualQpix::Report;

namespace {

// Reports come back in the order they were sent, counted from the last clearTraffic. Input reports
// are left out, so front and back mean the first and the last request.
std::vector<Report> sentReports()
{
    std::vector<Report> reports;
    for (const auto &entry : VirtualQpix::traffic()) {
        if (entry.direction == VirtualQpix::TrafficEntry::Out)
            reports.push_back(entry.bytes);
    }
    return reports;
}

QByteArray hex(const Report &report, int from, int count)
{
    return QByteArray(reinterpret_cast<const char *>(report.data() + from), count).toHex(' ');
}

QByteArray payloadOf(const Report &report, int count)
{
    return QByteArray(reinterpret_cast<const char *>(report.data() + CommandReport::PayloadOffset), count);
}

// Used on the part of a report behind its payload, where stale bytes from an earlier command would
// show.
bool zeroFrom(const Report &report, int from)
{
    for (size_t i = size_t(from); i < report.size(); ++i) {
        if (report[i] != 0)
            return false;
    }
    return true;
}

// The status goes in lowest byte first: a status of 1 puts 01 00 00 00 at StatusOffset. The rest
// of the report stays zero.
Report statusAnswer(quint8 echo, quint32 status)
{
    Report report {};
    report[CurrentReport::EchoOffset] = echo;
    for (int i = 0; i < 4; ++i)
        report[size_t(CurrentReport::StatusOffset + i)] = quint8(status >> (8 * i));
    return report;
}

} // namespace

// Lets Qt Test store a WaitResult in a data column and fetch it again.
Q_DECLARE_METATYPE(WaitResult)

class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void commandHeaderIsBigEndian();
    void guardValuesReachTheDevice();
    void wrongGuardKeepsDeviceOutOfFUMode();
    void commandReports_data();
    void commandReports();
    void pageDataChunking_data();
    void pageDataChunking();
    void incompleteWriteFailsPageCommands();
    void unalignedHeaderSendsNothing();
    void headerPageIsProgrammed();

    void statusPolls_data();
    void statusPolls();
    void statusWordIsLittleEndian();
    void flashStatusNeedsItsEcho();
    void currentReportFields();

    void silentDeviceEndsEveryWait();
    void expiredReadLimit_data();
    void expiredReadLimit();
    void unpluggedDeviceEndsEveryWaitAtOnce();
    void waitsTellWhyTheyEnded_data();
    void waitsTellWhyTheyEnded();

    void crc32_data();
    void crc32();
    void crc32Chains();
    void crc32AnyLengthAndAlignment();

private:
    void openDevice(const VirtualQpix::Config &config = VirtualQpix::Config());
};

// The reset comes before the open, so the handle belongs to the newly configured device. A test
// with its own Config calls this again and replaces the device that init opened.
void TestProtocol::openDevice(const VirtualQpix::Config &config)
{
    VirtualQpix::reset(config);
    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    VirtualQpix::clearTraffic();
}

void TestProtocol::initTestCase()
{
    // A silent device costs MaxExpiredReads reads per wait; short reads keep those rows quick.
    hidDevice.setReadTimeoutMs(50);
}

void TestProtocol::init()
{
    openDevice();
}

void TestProtocol::commandHeaderIsBigEndian()
{
    const CommandReport report(CmdWritePageData, 0x1234, 0xA1B2C3D4, "xyz", 3);
    // Byte 0 is the command, bytes 1 and 2 the length, bytes 3 to 6 the address and byte 7 zero;
    // the payload starts at 8. The length field takes 0x1234 as given although only three payload
    // bytes are passed.
    QCOMPARE(hex({report.bytes}, 0, 11), QByteArray("58 12 34 a1 b2 c3 d4 00 78 79 7a"));
    QCOMPARE(report.length(), quint16(0x1234));
    QCOMPARE(report.address(), quint32(0xA1B2C3D4));
}

void TestProtocol::guardValuesReachTheDevice()
{
    QCOMPARE(enterFUMode(processChannel()), 0);
    QVERIFY(VirtualQpix::state().inFUMode);

    const auto reports = sentReports();
    // front, back and the middle report are read below, so there must be enough of them first.
    QVERIFY(reports.size() >= 3);
    const QByteArray guard = QByteArray(QPIX_FU_GUARD_STRING) + '\0';
    for (const Report &report : {reports.front(), reports.back()}) {
        // The length of 17 is the guard's 16 characters and its terminating zero, which is sent as
        // well. With the 8 header bytes the report is used up to byte 24, hence the zero check
        // from 25.
        QCOMPARE(int(report[1] << 8 | report[2]), 17);
        const quint32 number
            = quint32(report[3]) << 24 | quint32(report[4]) << 16 | quint32(report[5]) << 8 | report[6];
        QCOMPARE(number, quint32(QPIX_FU_GUARD_NUMBER));
        QCOMPARE(payloadOf(report, 17), guard);
        QVERIFY(zeroFrom(report, 25));
    }
    QCOMPARE(reports.front()[0], quint8(CmdEnableFUMode));
    QCOMPARE(reports.back()[0], quint8(CmdConfirmFUMode));
    // Everything between is the FU-status poll, answered at once by a healthy device.
    QCOMPARE(reports.size(), size_t(3));
    QCOMPARE(reports[1][0], quint8(CmdReadCurrentReport));

    VirtualQpix::clearTraffic();
    eraseFlashSector(processChannel(), 3);
    // The erase is the first report; the status polls that wait for it to finish come after it.
    const Report erase = sentReports().front();
    // Sector 3 travels in the address field, and 0x0b is 11: ten guard characters and the
    // terminating zero. The payload therefore ends before byte 19.
    QCOMPARE(hex(erase, 0, 8), QByteArray("50 00 0b 00 00 00 03 00"));
    QCOMPARE(payloadOf(erase, 11), QByteArray(QPIX_ERASE_GUARD_STRING) + '\0');
    QVERIFY(zeroFrom(erase, 19));
    QCOMPARE(VirtualQpix::state().erases.size(), size_t(1));
}

void TestProtocol::wrongGuardKeepsDeviceOutOfFUMode()
{
    VirtualQpix::Config config;
    // It has 16 characters like the real guard, so the device has to refuse it for its content and
    // not for its length.
    config.fuGuardString = "SOMETHING-ELSE-1";
    openDevice(config);
    QCOMPARE(enterFUMode(processChannel()), -1);
    QVERIFY(!VirtualQpix::state().inFUMode);
    // The confirmation is only sent after the device showed FU mode.
    QCOMPARE(sentReports().back()[0], quint8(CmdReadCurrentReport));
}

void TestProtocol::commandReports_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("expected"); // the first eight bytes of the only report sent

    // 67073 is 0x10601, of which 0x0601 is sent, so the address field reads 00 00 06 01. The 01 00
    // before it is the length, 256.
    QTest::newRow("pgmFlashPage keeps the low 16 bits of page 67073")
        << int(CmdPgmFlashPage) << QByteArray("55 01 00 00 00 06 01 00");
    // 802570 is 0xC3F0A, so the length field holds only 3f 0a. The address 0x60100 goes out whole
    // as 00 06 01 00.
    QTest::newRow("verifyImageCrc sends the low 16 bits of the length")
        << int(CmdVerifyImageCrc) << QByteArray("5f 3f 0a 00 06 01 00 00");
    QTest::newRow("readCurrentReport") << int(CmdReadCurrentReport) << QByteArray("77 00 00 00 00 00 00 00");
    QTest::newRow("readFlashStatus") << int(CmdReadFlashStatus) << QByteArray("aa 00 00 00 00 00 00 00");
}

void TestProtocol::commandReports()
{
    QFETCH(int, command);
    QFETCH(QByteArray, expected);
    QCOMPARE(enterFUMode(processChannel()), 0);
    VirtualQpix::clearTraffic();

    switch (command) {
    case CmdPgmFlashPage:
        QCOMPARE(pgmFlashPage(processChannel(), 67073, 256), 0);
        break;
    case CmdVerifyImageCrc:
        // The result is left unchecked, because this row is only about the bytes of the request.
        verifyImageCrc(processChannel(), 0x60100, 802570); // 0xC3F0A
        break;
    case CmdReadCurrentReport:
        QCOMPARE(readCurrentReport(processChannel(), ReportReadBudget), 0);
        break;
    case CmdReadFlashStatus:
        QCOMPARE(readFlashStatus(processChannel(), StatusPollBudget), 0);
        break;
    }
    const auto reports = sentReports();
    QVERIFY(!reports.empty());
    // The last report is the one compared, so a status poll sent ahead of the command would not
    // disturb the row.
    const Report &report = reports.back();
    QCOMPARE(hex(report, 0, 8), expected);
    QVERIFY(zeroFrom(report, 8));
}

void TestProtocol::pageDataChunking_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("chunks");

    // A 64-byte report has 56 bytes left after its 8-byte header, so 256 splits into four full
    // chunks and 32 more.
    QTest::newRow("full page") << 256 << QList<int> {56, 56, 56, 56, 32};
    QTest::newRow("100 bytes") << 100 << QList<int> {56, 44};
    QTest::newRow("one chunk") << 56 << QList<int> {56};
    QTest::newRow("header") << 20 << QList<int> {20};
}

void TestProtocol::pageDataChunking()
{
    QFETCH(int, count);
    QFETCH(QList<int>, chunks);

    std::vector<quint8> data(static_cast<size_t>(count));
    // Because 7 is odd, the 256 bytes of a page all differ, so a chunk taken from the wrong place
    // cannot compare equal by chance.
    for (int i = 0; i < count; ++i)
        data[size_t(i)] = quint8(i * 7 + 3);
    uint32_t crc = 0;
    QCOMPARE(writePageData(processChannel(), data.data(), count, &crc), 0);
    // The CRC covers the page data alone, not the report headers or the zero padding.
    QCOMPARE(crc, crc32Update(0, data.data(), size_t(count)));

    const auto reports = sentReports();
    QCOMPARE(int(reports.size()), chunks.size());
    int offset = 0;
    for (int i = 0; i < chunks.size(); ++i) {
        const Report &report = reports[size_t(i)];
        QCOMPARE(report[0], quint8(CmdWritePageData));
        QCOMPARE(int(report[1] << 8 | report[2]), chunks[i]);
        // For a full page the offsets sent are 0, 56, 112, 168 and 224.
        QCOMPARE(int(report[3] << 24 | report[4] << 16 | report[5] << 8 | report[6]), offset);
        QCOMPARE(payloadOf(report, chunks[i]),
            QByteArray(reinterpret_cast<const char *>(data.data() + offset), chunks[i]));
        QVERIFY(zeroFrom(report, CommandReport::PayloadOffset + chunks[i]));
        offset += chunks[i];
    }

    // The chunk offset is relative to the page: a second call starts at 0 again.
    VirtualQpix::clearTraffic();
    QCOMPARE(writePageData(processChannel(), data.data(), count, &crc), 0);
    // Byte 6 is the lowest byte of the offset; carrying on from a first 256-byte page would not
    // show here, but after 100 bytes it would give 100.
    QCOMPARE(sentReports().front()[6], quint8(0));
}

void TestProtocol::incompleteWriteFailsPageCommands()
{
    QCOMPARE(enterFUMode(processChannel()), 0);
    const std::vector<quint8> page(256, 0x5A);
    uint32_t crc = 0;
    VirtualQpix::setFailAllWrites(true);
    QCOMPARE(writePageData(processChannel(), page.data(), 256, &crc), -1);
    QCOMPARE(pgmFlashPage(processChannel(), 1, 256), -1);
    VirtualQpix::setFailAllWrites(false);
    // The same calls succeed once writes work again, which ties the failures above to the writes
    // and shows that the open handle is still usable.
    QCOMPARE(writePageData(processChannel(), page.data(), 256, &crc), 0);
    QCOMPARE(pgmFlashPage(processChannel(), 1, 256), 0);
}

void TestProtocol::unalignedHeaderSendsNothing()
{
    const std::array<quint8, 20> header {};
    // Both addresses miss the 256-byte page boundary: 0x60001 by one byte, 0x60080 by half a page.
    // They are refused with and without the program step, before anything is sent.
    QCOMPARE(writeImageHeader(processChannel(), 0x60001, header.data(), int(header.size()), true), -1);
    QCOMPARE(writeImageHeader(processChannel(), 0x60080, header.data(), int(header.size()), false), -1);
    QVERIFY(sentReports().empty());
}

void TestProtocol::headerPageIsProgrammed()
{
    QCOMPARE(enterFUMode(processChannel()), 0);
    std::array<quint8, 20> header {};
    for (size_t i = 0; i < header.size(); ++i)
        header[i] = quint8(i + 1);
    // With the last argument false the header is only sent as page data. The next call, with true,
    // also programs it, so exactly one program is recorded.
    QCOMPARE(writeImageHeader(processChannel(), 0x60000, header.data(), int(header.size()), false), 1);
    QVERIFY(VirtualQpix::state().programs.empty());
    QCOMPARE(writeImageHeader(processChannel(), 0x60000, header.data(), int(header.size()), true), 1);

    const auto state = VirtualQpix::state();
    QCOMPARE(state.programs.size(), size_t(1));
    // The device is told a page number, not an address: 0x60000 divided by 256 is 0x600. The
    // length stays at the header's 20 bytes and is not rounded up to a page.
    QCOMPARE(state.programs.front().page, 0x600u);
    QCOMPARE(state.programs.front().length, 20u);
    QVERIFY(VirtualQpix::compareFlash(0x60000, std::vector<uint8_t>(header.begin(), header.end())).empty());

    // A device that refuses to become ready fails the page program.
    VirtualQpix::setBusyForever(true);
    QCOMPARE(pgmFlashPage(processChannel(), 0x601, 256), 0); // starts a program that never finishes
    // A failed program gives 0, where a refused address gives -1; a caller that tests only for a
    // negative result would miss this.
    QCOMPARE(writeImageHeader(processChannel(), 0x70000, header.data(), int(header.size()), true), 0);
}

void TestProtocol::statusPolls_data()
{
    QTest::addColumn<int>("busyPolls");
    QTest::addColumn<int>("expected");

    QTest::newRow("ready at once") << 0 << 0;
    // After 998 busy answers the 999th poll finds the device ready, which is the last one the
    // budget allows. One more busy answer uses it up and the wait fails.
    QTest::newRow("ready on the 999th poll") << 998 << 0;
    QTest::newRow("busy for the whole budget") << 999 << -1;
}

void TestProtocol::statusPolls()
{
    QFETCH(int, busyPolls);
    QFETCH(int, expected);

    VirtualQpix::Config config;
    config.busyPollsErase = busyPolls;
    config.busyPollsProgram = busyPolls;
    openDevice(config);
    QCOMPARE(enterFUMode(processChannel()), 0);

    // Send the erase alone, then wait on it.
    const CommandReport erase(CmdEraseFlashSector, 11, 0, QPIX_ERASE_GUARD_STRING, 11);
    // The erase is written directly because eraseFlashSector waits by itself and would use up the
    // busy polls. 19 is the 8-byte header and the 11-byte guard; the write returns 65 for this as
    // for the 64-byte request below.
    QCOMPARE(hidDevice.write(0, erase.data(), 19), 65);
    VirtualQpix::clearTraffic();
    QCOMPARE(readFlashStatus(processChannel(), StatusPollBudget), expected);
    const auto polls = sentReports().size();
    // A successful wait stops at the first ready answer, one poll after the busy ones; a failing
    // wait makes 999.
    QCOMPARE(int(polls), expected == 0 ? busyPolls + 1 : 999);

    // The ready wait after a page program behaves the same.
    const std::vector<quint8> page(256, 0);
    uint32_t crc = 0;
    QCOMPARE(writePageData(processChannel(), page.data(), 256, &crc), 0);
    // Sent directly as well, so that the wait below meets the full number of busy polls.
    QCOMPARE(hidDevice.write(0, CommandReport(CmdPgmFlashPage, 256, 0).data(), 64), 65);
    QCOMPARE(readyWait(processChannel(), StatusPollBudget), expected);
}

void TestProtocol::statusWordIsLittleEndian()
{
    QCOMPARE(enterFUMode(processChannel()), 0);
    // A stalled device answers nothing itself, so each poll reads one report queued here.
    VirtualQpix::setStalled(true);
    Report busy {};
    // Byte 7 is the highest of the four status bytes, so 0x80 there sets the top bit, while the
    // same value in byte 4 is just 0x80. Reading the word the other way round would swap the two
    // answers.
    busy[7] = 0x80;
    Report notBusy {};
    notBusy[4] = 0x80;
    VirtualQpix::queueInputReport(busy);
    VirtualQpix::queueInputReport(notBusy);
    // A budget of 2 allows one poll. This wait therefore reads only the busy report and leaves the
    // second one queued for the next wait.
    QCOMPARE(readyWait(processChannel(), 2), -1);
    QCOMPARE(currentReport.status(), StatusBusy);
    QCOMPARE(readyWait(processChannel(), 2), 0);
    QCOMPARE(currentReport.status(), 0x80u);
}

void TestProtocol::flashStatusNeedsItsEcho()
{
    VirtualQpix::setStalled(true);
    VirtualQpix::queueInputReport(statusAnswer(EchoFUMode, 0));
    VirtualQpix::queueInputReport(statusAnswer(EchoFUMode, 0));
    // Both answers say ready but carry the echo of the other status request, so neither may end
    // the wait. The budget of 3 gives it exactly two polls for them.
    QCOMPARE(readFlashStatus(processChannel(), 3), -1);

    // readyWait only looks at the busy bit.
    VirtualQpix::queueInputReport(statusAnswer(EchoFUMode, 0));
    QCOMPARE(readyWait(processChannel(), 2), 0);

    // FU status needs echo 0x0A with an all-zero status.
    VirtualQpix::queueInputReport(statusAnswer(EchoFUMode, 1));
    VirtualQpix::queueInputReport(statusAnswer(EchoFlashStatus, 0));
    // The first answer has the right echo but a status of 1, the second a zero status but the
    // wrong echo. Each meets half of the condition, and that is not enough.
    QCOMPARE(readFUStatus(processChannel(), 3), -1);
    VirtualQpix::queueInputReport(statusAnswer(EchoFUMode, 0));
    QCOMPARE(readFUStatus(processChannel(), 2), 0);
}

void TestProtocol::currentReportFields()
{
    VirtualQpix::Config config;
    // The two bytes of each number differ, so a swapped byte order would show. The FPGA numbers
    // follow with small values.
    config.cpuVersion = {0x0102, 0x0304};
    config.fpgaVersion = {1, 9};
    // The length of 10 is given so that the zeros are part of the serial; currentReport hands all
    // ten bytes back without trimming them.
    config.serial = std::string("K12345\0\0\0\0", 10);
    openDevice(config);
    QCOMPARE(readCurrentReport(processChannel(), ReportReadBudget), 0);
    QCOMPARE(currentReport.fx3Major(), quint16(0x0102));
    QCOMPARE(currentReport.fx3Minor(), quint16(0x0304));
    QCOMPARE(currentReport.fpgaMajor(), quint16(1));
    QCOMPARE(currentReport.fpgaMinor(), quint16(9));
    QCOMPARE(currentReport.serialNumber(), QByteArray("K12345\0\0\0\0", 10));
}

void TestProtocol::silentDeviceEndsEveryWait()
{
    QCOMPARE(enterFUMode(processChannel()), 0);
    VirtualQpix::setStalled(true);
    // Each wait gives up after a handful of expired reads instead of hanging.
    QCOMPARE(readCurrentReport(processChannel(), ReportReadBudget), -1);
    QCOMPARE(readFlashStatus(processChannel(), StatusPollBudget), -1);
    QCOMPARE(readFUStatus(processChannel(), StatusPollBudget), -1);
    QCOMPARE(readyWait(processChannel(), StatusPollBudget), -1);
    // One request per expired read in each of the four waits is the most this allows. The reports
    // of enterFUMode are still in the traffic and count towards the bound too.
    QVERIFY(sentReports().size() <= size_t(4 * MaxExpiredReads + 1));
}

void TestProtocol::expiredReadLimit_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("the product's") << MaxExpiredReads;
    QTest::newRow("lowered for tests") << 2;
}

void TestProtocol::expiredReadLimit()
{
    QFETCH(int, limit);
    setExpiredReadLimit(limit);
    VirtualQpix::setStalled(true);
    WaitResult result = WaitResult::Passed;
    QCOMPARE(readyWait(processChannel(), StatusPollBudget, &result), -1);
    // The limit is a setting outside this object that init does not put back, so it would carry
    // over into the tests that follow.
    setExpiredReadLimit(MaxExpiredReads);
    QCOMPARE(result, WaitResult::NoAnswer);
    // A ready wait reads once per request: one request per expired read.
    QCOMPARE(sentReports().size(), size_t(limit));
}

void TestProtocol::unpluggedDeviceEndsEveryWaitAtOnce()
{
    QCOMPARE(enterFUMode(processChannel()), 0);
    VirtualQpix::unplug();
    // Entering FU mode again fails although the device was in it a moment ago, as there is nobody
    // left to answer.
    QCOMPARE(enterFUMode(processChannel()), -1);
    QCOMPARE(readCurrentReport(processChannel(), ReportReadBudget), -1);
    QCOMPARE(readFlashStatus(processChannel(), StatusPollBudget), -1);
    QCOMPARE(readFUStatus(processChannel(), StatusPollBudget), -1);
    QCOMPARE(readyWait(processChannel(), StatusPollBudget), -1);
    QCOMPARE(pgmFlashPage(processChannel(), 1, 256), -1);
    const std::vector<quint8> page(256, 0);
    uint32_t crc = 0;
    QCOMPARE(writePageData(processChannel(), page.data(), 256, &crc), -1);
    // The HID layer itself reports the loss with -1 on write and read, apart from the command
    // functions tested above.
    QCOMPARE(hidDevice.write(0, page.data(), 64), -1);
    quint8 buffer[64];
    QCOMPARE(hidDevice.read(0, buffer, 64), -1);
}

void TestProtocol::waitsTellWhyTheyEnded_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<WaitResult>("expected");

    QTest::newRow("healthy") << "none" << WaitResult::Passed;
    // Only a device that keeps answering may be waited on again; the rest end the phase.
    QTest::newRow("busy forever") << "busy" << WaitResult::NotMet;
    QTest::newRow("silent") << "stall" << WaitResult::NoAnswer;
    QTest::newRow("unplugged") << "unplug" << WaitResult::Lost;
    QTest::newRow("writes failing") << "write" << WaitResult::Lost;
}

void TestProtocol::waitsTellWhyTheyEnded()
{
    QFETCH(QString, fault);
    QFETCH(WaitResult, expected);
    QCOMPARE(enterFUMode(processChannel()), 0);
    // Taken from the running device so that the busy row changes the fault alone and leaves the
    // other settings as they are.
    VirtualQpix::Config config = VirtualQpix::currentConfig();
    if (fault == QLatin1String("busy")) {
        // The status answers show busy from the next report on.
        config.faultAtReport = VirtualQpix::FaultAtReport {VirtualQpix::FaultAtReport::Busy, 1};
        // The reset drops the open handle's device and its FU mode, so it has to be opened again.
        // Entering FU mode then fails, as the busy status is not the zero that readFUStatus asks
        // for.
        VirtualQpix::reset(config);
        QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
        QCOMPARE(enterFUMode(processChannel()), -1);
    }
    VirtualQpix::setStalled(fault == QLatin1String("stall"));
    if (fault == QLatin1String("unplug"))
        VirtualQpix::unplug();
    VirtualQpix::setFailAllWrites(fault == QLatin1String("write"));
    // Cleared after the fault is set up, so the final check on sent reports covers only the calls
    // below.
    VirtualQpix::clearTraffic();

    // Hands the wait a place for its reason and returns what was put there. It starts as Passed,
    // so in a fault row the wait has to write the reason itself.
    const auto result = [](auto wait) {
        WaitResult why = WaitResult::Passed;
        wait(&why);
        return why;
    };
    // In the busy row the FU poll was already tried through enterFUMode above.
    if (fault != QLatin1String("busy"))
        QCOMPARE(
            result([](WaitResult *why) { readFUStatus(processChannel(), StatusPollBudget, why); }), expected);
    QCOMPARE(
        result([](WaitResult *why) { readFlashStatus(processChannel(), StatusPollBudget, why); }), expected);
    QCOMPARE(result([](WaitResult *why) { readyWait(processChannel(), StatusPollBudget, why); }), expected);
    // This one returns the reason directly instead of through a pointer.
    QCOMPARE(eraseFlashSector(processChannel(), 0), expected);
    // The busy row expects NotMet here as well, so pgmFlashPage has to pass on the result of a
    // status wait and not just of its own write.
    const WaitResult programmed
        = result([](WaitResult *why) { pgmFlashPage(processChannel(), 1, 256, why); });
    QCOMPARE(programmed, expected);
    const std::array<quint8, 20> header {};
    QCOMPARE(result([&](WaitResult *why) {
        writeImageHeader(processChannel(), 0x60000, header.data(), 20, true, why);
    }),
        expected);
    // verifyImageCrc fails only when its request cannot be written. With a busy or silent device
    // it still returns 0, so that result says nothing about the CRC itself.
    QCOMPARE(verifyImageCrc(processChannel(), 0x100, 256), expected == WaitResult::Lost ? -1 : 0);
    // A report that cannot be written is not tried again and again.
    if (expected == WaitResult::Lost)
        QVERIFY(sentReports().empty());
    VirtualQpix::setFailAllWrites(false);
}

void TestProtocol::crc32_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<uint>("expected");

    // The usual check value of the standard CRC-32, the one used by zlib and Ethernet.
    QTest::newRow("check value") << QByteArray("123456789") << 0xCBF43926u;
    QTest::newRow("empty") << QByteArray() << 0u;
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << 0xD202EF8Du;
    QTest::newRow("pangram") << QByteArray("The quick brown fox jumps over the lazy dog") << 0x414FA339u;
    // Long enough to go eight bytes at a time, with each table and a tail of odd length.
    QByteArray everyByte(256, '\0');
    for (int i = 0; i < everyByte.size(); ++i)
        everyByte[i] = char(i);
    QTest::newRow("every byte value") << everyByte << 0x29058C73u;
    // 1001 is 125 times eight and one byte over, so the run ends in a tail of a single byte.
    QByteArray odd(1001, '\0');
    for (int i = 0; i < odd.size(); ++i)
        odd[i] = char((i * 7 + 3) & 0xFF);
    QTest::newRow("1001 bytes") << odd << 0xB1133F7Eu;
    QTest::newRow("a report's payload of erased flash") << QByteArray(56, char(0xFF)) << 0xD8BBABFBu;
}

void TestProtocol::crc32()
{
    QFETCH(QByteArray, data);
    QFETCH(uint, expected);
    // A fresh CRC starts from 0; the inversions at the start and the end happen inside
    // crc32Update.
    QCOMPARE(crc32Update(0, data.constData(), size_t(data.size())), expected);
}

void TestProtocol::crc32Chains()
{
    const QByteArray digits("123456789");
    const uint32_t first = crc32Update(0, digits.constData(), 4);
    // The finished CRC of "1234" is passed on as it is, and adding "56789" gives the check value
    // of all nine digits. Callers need not undo the final inversion between pieces.
    QCOMPARE(crc32Update(first, digits.constData() + 4, 5), 0xCBF43926u);
    // An empty piece leaves the running CRC unchanged.
    QCOMPARE(crc32Update(first, digits.constData(), 0), first);
    // Split anywhere, as the pages split an image: the same as in one go.
    QByteArray data(100, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 37 + 11);
    const uint32_t whole = crc32Update(0, data.constData(), size_t(data.size()));
    // Both ends are included, so the head is empty at split 0 and the tail is empty at split 100.
    for (int split = 0; split <= data.size(); ++split) {
        const uint32_t head = crc32Update(0, data.constData(), size_t(split));
        QCOMPARE(crc32Update(head, data.constData() + split, size_t(data.size() - split)), whole);
    }
}

void TestProtocol::crc32AnyLengthAndAlignment()
{
    // The standard's definition, one bit at a time: long runs go a faster way, which must agree with it for
    // every length, every start within a word, and from any CRC chained before.
    const auto bitwise = [](uint32_t previous, const char *data, int count) {
        // Inverting the previous CRC undoes its final inversion and brings back the running
        // register; for a first call with 0 it gives all ones.
        uint32_t r = ~previous;
        for (int i = 0; i < count; ++i) {
            // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed,
            // which would change the upper bits of the register.
            r ^= quint8(data[i]);
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        }
        return ~r;
    };
    // Large enough for the longest run at the last offset: the counts go one by one to 80, then in
    // steps of 13 up to 1016, and 1016 + 3 stays below 1100.
    QByteArray data(1100, '\0');
    uint32_t state = 12345;
    for (char &b : data) {
        // A fixed start value gives the same data on every run, so a failure can be repeated. The
        // top byte is taken because the low bits of such a generator repeat after a short period.
        state = state * 1103515245u + 12345u;
        b = char(state >> 24);
    }
    for (int offset = 0; offset < 4; ++offset) {
        for (int count = 0; count <= 1024; count += (count < 80 ? 1 : 13)) {
            const char *start = data.constData() + offset;
            // The starting CRC changes with the count, so the fast way is also tried from many
            // chained values and not only from 0.
            QCOMPARE(crc32Update(0x5EED0000u + uint32_t(count), start, size_t(count)),
                bitwise(0x5EED0000u + uint32_t(count), start, count));
        }
    }
}

// A core application is enough here, since no test shows a window.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
