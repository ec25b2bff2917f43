/*
 * Runs FlashProgrammer against the virtual Q-PIX and checks what the device recorded: erase
 * numbers, programmed pages, flash contents and the reports sent. A test first connects a virtual
 * device, then calls the programmer, then reads the device's state, so connecting has to come
 * first. Rows come from the function of the same name ending in _data. The results of programImage
 * seen here are 1 for a finished image, 0 for one that was stopped or not confirmed, and -1 for an
 * address it refuses.
 */
#include "commandreport.h"
#include "flashprogrammer.h"
#include "imageheader.h"
#include "updatefixture.h"
#include "winhid.h"

#include <QTest>
#include <QVector>

#include <vector>

using namespace UpdateFixture;

namespace {

// The first page of the area, page 0x600 at 0x60000, holds the image header record, so the image
// data starts one page later at 0x60100.
constexpr uint32_t FpgaFirstPageAddress = FpgaFlashAddress + 256;

VirtualQpix::Config unlockedDevice()
{
    VirtualQpix::Config config;
    // The tests program straight after connecting, so the device must not insist on FU mode first.
    config.requireFUMode = false;
    return config;
}

std::vector<uint8_t> pattern(uint32_t length)
{
    std::vector<uint8_t> data(length);
    // Seven is odd, so the 256 bytes of one page all differ and a shifted byte shows: 3, 10, 17
    // and so on, and at i = 37 the sum 262 wraps to 6.
    for (uint32_t i = 0; i < length; ++i)
        data[i] = uint8_t(i * 7 + 3);
    return data;
}

} // namespace

class TestFlashProgrammer : public QObject
{
    Q_OBJECT

private slots:
    void eraseImageArea_data();
    void eraseImageArea();
    void programImage_data();
    void programImage();
    void unalignedAddressSendsNothing();
    void stopEndsBetweenPages();
    void unconfirmedLastPageFails_data();
    void unconfirmedLastPageFails();
};

void TestFlashProgrammer::eraseImageArea_data()
{
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("length");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QVector<uint>>("blocks");

    // The legacy plan expects length / 65536 + 2 blocks of 64 KiB. Here 175988 / 65536 is 2, so
    // four blocks are erased; an exact 65536 bytes still gives three, and an empty image two.
    QTest::newRow("cpu, legacy") << 0u << 175988u << true << QVector<uint> {0, 1, 2, 3};
    QTest::newRow("cpu, 256 KiB blocks") << 0u << 175988u << false << QVector<uint> {0};
    QTest::newRow("fpga, legacy") << FpgaFlashAddress << 802570u << true
                                  << QVector<uint> {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Without the legacy plan the count is rounded up and has no spare: 802570 bytes need 13
    // blocks, 6 to 18, where the legacy plan goes on to 19.
    QTest::newRow("fpga, 64 KiB blocks") << FpgaFlashAddress << 802570u << false
                                         << QVector<uint> {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    QTest::newRow("one block exactly, legacy") << 0u << 65536u << true << QVector<uint> {0, 1, 2};
    QTest::newRow("one large block exactly") << 0u << 262144u << false << QVector<uint> {0};
    QTest::newRow("one large block and a byte") << 0u << 262145u << false << QVector<uint> {0, 1};
    QTest::newRow("empty, legacy") << 0u << 0u << true << QVector<uint> {0, 1};
    QTest::newRow("empty") << FpgaFlashAddress << 0u << false << QVector<uint> {};
}

void TestFlashProgrammer::eraseImageArea()
{
    QFETCH(uint, address);
    QFETCH(uint, length);
    QFETCH(bool, legacy);
    QFETCH(QVector<uint>, blocks);
    QVERIFY(connectDevice(unlockedDevice()));
    ImageHeaderRecord header;
    header.flashAddress = address;
    header.length = length;
    FlashProgrammer programmer;
    programmer.setLegacyErase(legacy);

    programmer.eraseImageArea(header);

    const std::vector<uint32_t> sent = eraseNumbers();
    // Compared as a sequence, so a wrong order or a repeated erase fails as well as a missing one.
    QCOMPARE(QVector<uint>(sent.begin(), sent.end()), blocks);
    QCOMPARE(VirtualQpix::state().deviceErrors.size(), size_t(0));
}

void TestFlashProgrammer::programImage_data()
{
    QTest::addColumn<uint>("length");
    QTest::addColumn<QVector<int>>("progress");
    QTest::addColumn<QVector<int>>("pageLengths");

    QTest::newRow("0") << 0u << QVector<int> {} << QVector<int> {};
    QTest::newRow("255") << 255u << QVector<int> {0} << QVector<int> {255};
    QTest::newRow("256") << 256u << QVector<int> {0} << QVector<int> {256};
    QTest::newRow("257") << 257u << QVector<int> {0, 50} << QVector<int> {256, 1};
    // The percentage divides by length / 256 + 1, even when the last page is full: 512 bytes are
    // two pages, but the second reports 1 * 100 / 3 = 33, not 50.
    QTest::newRow("512") << 512u << QVector<int> {0, 33} << QVector<int> {256, 256};
    QTest::newRow("1000") << 1000u << QVector<int> {0, 25, 50, 75} << QVector<int> {256, 256, 256, 232};
}

void TestFlashProgrammer::programImage()
{
    QFETCH(uint, length);
    QFETCH(QVector<int>, progress);
    QFETCH(QVector<int>, pageLengths);
    QVERIFY(connectDevice(unlockedDevice()));
    const std::vector<uint8_t> data = pattern(length);
    QVector<int> reported;
    FlashProgrammer programmer([&](int value) { reported.append(value); });
    // The CRC-32 of no data is 0, so with this start value the zero-length row also shows that the
    // result is written.
    uint32_t crc = 0xFFFFFFFF;

    QCOMPARE(programmer.programImage(FpgaFirstPageAddress, data.data(), length, &crc), 1);

    QCOMPARE(reported, progress);
    const VirtualQpix::State state = VirtualQpix::state();
    QCOMPARE(int(state.programs.size()), pageLengths.size());
    for (int i = 0; i < pageLengths.size(); ++i) {
        QCOMPARE(state.programs[size_t(i)].page, FpgaFirstPageAddress / 256 + uint32_t(i));
        QCOMPARE(int(state.programs[size_t(i)].length), pageLengths[i]);
    }
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(FpgaFirstPageAddress, data)), QString());
    QCOMPARE(crc, VirtualQpix::crc32(data.data(), data.size()));
    QVERIFY(state.deviceErrors.empty());
    if (length == 0) {
        QCOMPARE(state.outputReports, uint64_t(0));
        return;
    }
    // The last page counts only once the device has reported itself ready after it.
    const std::vector<VirtualQpix::Report> sent = sentReports();
    QCOMPARE(sent.back()[0], uint8_t(CmdReadCurrentReport));
    // The position counts from one, so used as an index from zero it names the report that follows
    // the last program command.
    QCOMPARE(
        sent[size_t(positionOfSent(CmdPgmFlashPage, pageLengths.size()))][0], uint8_t(CmdReadCurrentReport));
}

void TestFlashProgrammer::unconfirmedLastPageFails_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("expected");

    // The three faults strike at the same report and differ in the reason handed back: no answer
    // at all, a lost device, or answers that never show it ready.
    QTest::newRow("silent after the last page")
        << int(VirtualQpix::FaultAtReport::Stall) << int(WaitResult::NoAnswer);
    QTest::newRow("unplugged after the last page")
        << int(VirtualQpix::FaultAtReport::Unplug) << int(WaitResult::Lost);
    QTest::newRow("busy after the last page")
        << int(VirtualQpix::FaultAtReport::Busy) << int(WaitResult::NotMet);
}

void TestFlashProgrammer::unconfirmedLastPageFails()
{
    QFETCH(int, fault);
    QFETCH(int, expected);
    // Keeps the row with the silent device short.
    hidDevice.setReadTimeoutMs(50);
    const std::vector<uint8_t> data = pattern(3 * 256 + 10);
    uint32_t crc = 0;
    QVERIFY(connectDevice(unlockedDevice()));
    // A clean run first, to learn where the fourth and last program command falls among the sent
    // reports; 3 * 256 + 10 bytes make four pages.
    FlashProgrammer clean;
    QCOMPARE(clean.programImage(FpgaFirstPageAddress, data.data(), uint32_t(data.size()), &crc), 1);
    const int lastProgram = positionOfSent(CmdPgmFlashPage, 4);

    VirtualQpix::Config config = unlockedDevice();
    // The fault hits the report right after the last program command, so the page itself is sent
    // and just its confirmation fails.
    config.faultAtReport
        = VirtualQpix::FaultAtReport {VirtualQpix::FaultAtReport::Kind(fault), lastProgram + 1};
    QVERIFY(connectDevice(config));
    FlashProgrammer programmer;
    // Starts as success, so the expected reason can come only from programImage.
    WaitResult why = WaitResult::Passed;

    QCOMPARE(
        programmer.programImage(FpgaFirstPageAddress, data.data(), uint32_t(data.size()), &crc, &why), 0);

    QCOMPARE(int(why), expected);
    QCOMPARE(VirtualQpix::state().programs.size(), size_t(4));
    // hidDevice outlives this test, and later ones expect the normal timeout.
    hidDevice.setReadTimeoutMs(WinHID::ReadTimeoutMs);
}

void TestFlashProgrammer::unalignedAddressSendsNothing()
{
    QVERIFY(connectDevice(unlockedDevice()));
    const std::vector<uint8_t> data = pattern(512);
    int reports = 0;
    FlashProgrammer programmer([&](int) { ++reports; });
    uint32_t crc = 0x12345678;

    // One byte off a page boundary is refused before the first progress value or report.
    QCOMPARE(programmer.programImage(FpgaFlashAddress + 1, data.data(), 512, &crc), -1);

    QCOMPARE(reports, 0);
    QCOMPARE(VirtualQpix::state().outputReports, uint64_t(0));
}

void TestFlashProgrammer::stopEndsBetweenPages()
{
    QVERIFY(connectDevice(unlockedDevice()));
    const std::vector<uint8_t> data = pattern(10 * 256);
    int reports = 0;
    // The stop request turns true with the second progress value. That page is still programmed,
    // and the loop ends before a third value is reported, which leaves two values and two pages
    // out of ten.
    FlashProgrammer programmer([&](int) { ++reports; }, [&] { return reports >= 2; });
    uint32_t crc = 0;

    QCOMPARE(programmer.programImage(FpgaFirstPageAddress, data.data(), uint32_t(data.size()), &crc), 0);

    QCOMPARE(reports, 2);
    QCOMPARE(VirtualQpix::state().programs.size(), size_t(2));
}

QTEST_GUILESS_MAIN(TestFlashProgrammer)
#include "tst_flashprogrammer.moc"
