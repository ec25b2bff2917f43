// The device model behind the reports: FU-mode guard, erase plans, page programming, verification,
// serial number and the busy bit.

#include "busview.h"
#include "qpixclient.h"
#include "virtualqpix.h"

#include <QtTest>

#include <memory>

using namespace QpixTest;

namespace {

// The 64 KiB unit that erase numbers are counted in, and the step in which the erase test compares
// flash.
constexpr quint32 SectorSize = 64 * 1024;
constexpr int SectorsChecked = 32; // 2 MiB, past every range the rows touch

Bytes toBytes(const QByteArray &a)
{
    return Bytes(a.begin(), a.end());
}

QByteArray toByteArray(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

// The QByteArray built from the literal leaves out its terminating zero. The rows add the last
// byte themselves, so they can send the guard with a zero, or with another character in its place.
QByteArray fuGuard()
{
    return QByteArray(QPIX_FU_GUARD_STRING);
}

// Strips zero bytes from the end only. The argument is taken by value because chop() changes it.
// "00AB" followed by six zero bytes gives "00AB", ten zero bytes give an empty string, and the
// character '0' is kept.
QString withoutPadding(QByteArray serial)
{
    while (serial.endsWith('\0'))
        serial.chop(1);
    return QString::fromLatin1(serial);
}

// What a unit answers to the status request after a serial number, and what it then holds.
QString serialSeen(const Answer &answer, const VirtualQpix::State &state)
{
    // Any result other than a full report leaves this word standing, so a timeout and a failed
    // read look the same here.
    QString text = QStringLiteral("silent");
    if (answer.result == ReportSize)
        text = QLatin1String(answer.status() & StatusSerialRejected ? "refuses, reports " : "reports ")
            + withoutPadding(answer.serial());
    // The stored number comes from the model's state rather than from the answer, so it is known
    // for a silent unit too. serialFaultsPerUnit() later cuts the expected number out after
    // "stores ", so that wording must stay in step with it.
    return text + QStringLiteral(", stores ") + withoutPadding(QByteArray::fromStdString(state.serial));
}

} // namespace

// Lets erasePlans_data() use a list of numbers as a column. The macro specialises a Qt template
// and has to stand at global scope, outside the class and the unnamed namespace.
Q_DECLARE_METATYPE(QList<int>)

class TestVirtualQpix : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each data row, not just once per test function, so every row starts
    // on a freshly reset default device with an open client.
    void init();
    // Runs after each row, also when a check failed and the test returned early, so no client
    // stays open into the next row.
    void cleanup() { mClient.reset(); }
    void cleanupTestCase();

    void fuModeNeedsGuardValues_data();
    void fuModeNeedsGuardValues();
    void erasePlans_data();
    void erasePlans();
    void programOnlyClearsBits_data();
    void programOnlyClearsBits();
    void verifyComparesImageCrc_data();
    void verifyComparesImageCrc();
    void serialNumber_data();
    void serialNumber();
    void serialFaultsPerUnit_data();
    void serialFaultsPerUnit();
    void busyBitCountsPolls_data();
    void busyBitCountsPolls();
    void unplugAtPageProgram();
    void resetFlashIsErased();

private:
    void reopen(const VirtualQpix::Config &config);
    // The client of the current row. It is null between rows and while reopen() or
    // serialFaultsPerUnit() rebuilds the devices.
    std::unique_ptr<Client> mClient;
};

void TestVirtualQpix::init()
{
    reopen(VirtualQpix::Config());
}

// Leaves the model without devices once all tests have run. The last cleanup() has already closed
// the client by then.
void TestVirtualQpix::cleanupTestCase()
{
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

// Replaces both the device and the client. The old client goes first, so that it does not hold a
// handle to a device the reset drops, and the new one can only open what the reset has set up.
// Tests that need their own configuration call this after init() has already opened the default
// device.
void TestVirtualQpix::reopen(const VirtualQpix::Config &config)
{
    mClient.reset();
    VirtualQpix::reset(config);
    mClient = std::make_unique<Client>();
    QVERIFY(mClient->open(0x15AD));
}

void TestVirtualQpix::fuModeNeedsGuardValues_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<quint32>("number");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("entered");
    // Tells a refused command, which the model logs as an error, from one that is ignored without
    // a trace.
    QTest::addColumn<int>("deviceErrors");

    // Sixteen characters and the zero make the 17 bytes that the length column declares.
    const QByteArray guard = fuGuard() + '\0';
    QByteArray wrongCharacter = guard;
    // Changes one bit of the last character before the terminator, so a comparison that stops
    // early would let it through.
    wrongCharacter[15] = char(wrongCharacter[15] ^ 0x20);
    // Has the same 17 bytes as the valid guard, with only the last one not zero. The row thus
    // tests the terminator and not the length.
    QByteArray unterminated = fuGuard() + 'X';
    QTest::newRow("guard values") << int(CmdEnableFUMode) << quint32(QPIX_FU_GUARD_NUMBER) << guard << 17
                                  << true << 0;
    QTest::newRow("wrong number") << int(CmdEnableFUMode) << quint32(QPIX_FU_GUARD_NUMBER ^ 1u) << guard << 17
                                  << false << 1;
    QTest::newRow("wrong character") << int(CmdEnableFUMode) << quint32(QPIX_FU_GUARD_NUMBER)
                                     << wrongCharacter << 17 << false << 1;
    // The zero is still in the payload, but the declared length of 16 leaves it out. The device
    // has to go by the declared length, not by what happens to follow in the report.
    QTest::newRow("terminator not counted")
        << int(CmdEnableFUMode) << quint32(QPIX_FU_GUARD_NUMBER) << guard << 16 << false << 1;
    QTest::newRow("no terminator") << int(CmdEnableFUMode) << quint32(QPIX_FU_GUARD_NUMBER) << unterminated
                                   << 17 << false << 1;
    // Nothing was enabled before, so the confirmation has no effect even with the right guard
    // values, and it is not logged as an error either.
    QTest::newRow("confirm alone") << int(CmdConfirmFUMode) << quint32(QPIX_FU_GUARD_NUMBER) << guard << 17
                                   << false << 0;
}

void TestVirtualQpix::fuModeNeedsGuardValues()
{
    QFETCH(int, code);
    QFETCH(quint32, number);
    QFETCH(QByteArray, payload);
    QFETCH(int, length);
    QFETCH(bool, entered);
    QFETCH(int, deviceErrors);

    // The size passed is the 8 bytes ahead of the payload plus the payload, and the return value
    // is one higher: 17 payload bytes give 25 and 26. A refused guard is still written in full, so
    // the refusal shows only in the checks below.
    QCOMPARE(mClient->send(quint8(code), quint16(length), number, toBytes(payload), 8 + payload.size()),
        9 + payload.size());
    const Answer status = mClient->request(CmdReadCurrentReport);
    QCOMPARE(status.result, ReportSize);
    // The echo byte is the only part of the answer that differs between the two outcomes. The
    // version fields, the status and the serial number must be the same whether or not the mode
    // was entered.
    QCOMPARE(status.echo(), quint8(entered ? 0x0A : 0x77));
    QCOMPARE(status.status(), quint32(0));
    QCOMPARE(status.le16(12), quint16(1));
    QCOMPARE(status.le16(14), quint16(2));
    QCOMPARE(status.le16(16), quint16(1));
    QCOMPARE(status.le16(18), quint16(9));
    QCOMPARE(status.serial(), QByteArray("0123456789"));
    const VirtualQpix::State state = VirtualQpix::state();
    QCOMPARE(state.inFUMode, entered);
    QCOMPARE(int(state.deviceErrors.size()), deviceErrors);
}

void TestVirtualQpix::erasePlans_data()
{
    // The CPU major version selects the erase plan: in the rows, 0 and 1 erase one 64 KiB sector
    // per number, and 2 erases the whole 256 KiB block the number falls in.
    QTest::addColumn<int>("cpuMajor");
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<bool>("fuMode");
    QTest::addColumn<QByteArray>("guard");
    QTest::addColumn<int>("firstSector");
    QTest::addColumn<int>("lastSector"); // -1: nothing erased

    const QByteArray guard(QPIX_ERASE_GUARD_STRING);
    QTest::newRow("legacy, CPU image") << 1 << QList<int> {0, 1, 2, 3} << true << guard << 0 << 3;
    QTest::newRow("legacy, FPGA image")
        << 1 << QList<int> {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19} << true << guard << 6 << 19;
    QTest::newRow("legacy, major 0") << 0 << QList<int> {5} << true << guard << 5 << 5;
    QTest::newRow("block, CPU image") << 2 << QList<int> {0} << true << guard << 0 << 3;
    // Block erases widen the range at both ends. Number 6 lies in block 6 / 4 = 1, which starts at
    // sector 4, and number 18 lies in block 4, which ends at sector 19.
    QTest::newRow("block, FPGA image in 64 KiB numbers")
        << 2 << QList<int> {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18} << true << guard << 4 << 19;
    // Numbers are read in 64 KiB units: block number 1 falls in the first 256 KiB block again.
    QTest::newRow("block, 256 KiB numbers") << 2 << QList<int> {0, 1} << true << guard << 0 << 3;
    QTest::newRow("wrong guard") << 1 << QList<int> {0} << true << QByteArray("ERASE-XXXX") << 0 << -1;
    QTest::newRow("outside FU mode") << 1 << QList<int> {0} << false << guard << 0 << -1;
}

void TestVirtualQpix::erasePlans()
{
    QFETCH(int, cpuMajor);
    QFETCH(QList<int>, numbers);
    QFETCH(bool, fuMode);
    QFETCH(QByteArray, guard);
    QFETCH(int, firstSector);
    QFETCH(int, lastSector);
    VirtualQpix::Config config;
    config.cpuVersion = {quint16(cpuMajor), 2};
    reopen(config);
    // Zero is the opposite of erased flash, which reads 0xFF, so each erased sector stands out.
    // This has to follow reopen(), whose reset would wipe it.
    VirtualQpix::writeFlash(0, Bytes(SectorsChecked * SectorSize, 0x00));
    if (fuMode)
        QVERIFY(mClient->enterFUMode());

    for (int number : numbers) {
        QCOMPARE(mClient->sendGuarded(CmdEraseFlashSector, quint32(number), guard), WriteResult);
        // waitReady() returns how many answers were busy. A refused erase never starts, so it
        // gives 0 instead of the configured count.
        QCOMPARE(mClient->waitReady(), lastSector < 0 ? 0 : config.busyPollsErase);
    }

    // Goes through sectors outside the plan as well, since erasing too much is as wrong as erasing
    // too little.
    for (int sector = 0; sector < SectorsChecked; ++sector) {
        const bool expectErased = sector >= firstSector && sector <= lastSector;
        const quint32 address = quint32(sector) * SectorSize;
        QVERIFY2(VirtualQpix::flashErased(address, SectorSize) == expectErased,
            qPrintable(QString::number(sector)));
        // A sector erased only in part would also count as not erased above, so the untouched ones
        // must still hold nothing but zeros.
        if (!expectErased)
            QVERIFY(VirtualQpix::readFlash(address, SectorSize) == Bytes(SectorSize, 0x00));
    }
    const VirtualQpix::State state = VirtualQpix::state();
    if (lastSector < 0) {
        QVERIFY(state.erases.empty());
        // Each refused number is logged as one error of its own.
        QCOMPARE(int(state.deviceErrors.size()), numbers.size());
        return;
    }
    // The log keeps the numbers as they were sent, not the blocks they were widened to, so it must
    // equal the list from the row.
    QList<int> received;
    for (const auto &erase : state.erases)
        received.append(int(erase.number));
    QCOMPARE(received, numbers);
    QVERIFY(state.deviceErrors.empty());
}

void TestVirtualQpix::programOnlyClearsBits_data()
{
    QTest::addColumn<QByteArray>("before"); // the page's contents before programming
    QTest::addColumn<bool>("viaHeader");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("fuMode");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("firstOverwrite"); // offset in the page, -1: none

    const QByteArray erased(PageSize, char(0xFF));
    const QByteArray data = toByteArray(pattern(PageSize, 1));
    QTest::newRow("full page") << erased << false << data << PageSize << true << data << -1;
    // Only the first 10 bytes are programmed although the whole page was loaded. The rest of the
    // page stays 0xFF.
    QTest::newRow("partial page") << erased << false << data << 10 << true << data.left(10) + erased.mid(10)
                                  << -1;
    // Programming can turn ones into zeros but not back, so the result is the AND of old and new:
    // 0xF0 & 0x3C = 0x30. The first byte is already an overwrite, hence offset 0.
    QTest::newRow("clears bits only")
        << QByteArray(PageSize, char(0xF0)) << false << QByteArray(PageSize, 0x3C) << PageSize << true
        << QByteArray(PageSize, 0x30) << 0;
    QByteArray oneDirty = erased;
    // A single cleared bit at offset 100 is enough to make the byte count as not erased. All other
    // bytes take the new data unchanged.
    oneDirty[100] = 0x7F;
    QByteArray programmedOverDirty = data;
    programmedOverDirty[100] = char(data[100] & 0x7F);
    QTest::newRow("one byte not erased")
        << oneDirty << false << data << PageSize << true << programmedOverDirty << 100;
    // Five 32-bit words make the 20 bytes that the row programs. The values must match those sent
    // in programOnlyClearsBits(), which does not use the data column for this row.
    const QByteArray header
        = toByteArray(ImageHeaderWords {KindFpga, 0x60000, 802570, 0, 0x12345678}.bytes());
    QTest::newRow("header page") << erased << true << header << 20 << true << header + erased.mid(20) << -1;
    QTest::newRow("outside FU mode") << erased << false << data << PageSize << false << erased << -1;
}

void TestVirtualQpix::programOnlyClearsBits()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, viaHeader);
    QFETCH(QByteArray, data);
    QFETCH(int, length);
    QFETCH(bool, fuMode);
    QFETCH(QByteArray, after);
    QFETCH(int, firstOverwrite);
    constexpr quint32 Page = 0x601;
    constexpr quint32 Address = Page * PageSize;
    // Writes straight into the model's flash, so it works before FU mode and can set up contents
    // that programming could not produce.
    VirtualQpix::writeFlash(Address, toBytes(before));
    if (fuMode)
        QVERIFY(mClient->enterFUMode());

    // A header report fills the page buffer just as page data does, so the same program command
    // can store it without any page being written first.
    if (viaHeader) {
        mClient->sendHeader({KindFpga, 0x60000, 802570, 0, 0x12345678});
        QVERIFY(mClient->waitReady() >= 0);
        QCOMPARE(mClient->send(CmdPgmFlashPage, quint16(length), Page), WriteResult);
    } else {
        QVERIFY(mClient->writePage(toBytes(data)));
        QVERIFY(mClient->waitReady() >= 0);
        QCOMPARE(mClient->send(CmdPgmFlashPage, quint16(length), Page), WriteResult);
    }
    // An accepted program is busy for one poll with the default configuration. Outside FU mode
    // nothing starts, so the device is ready at once.
    QCOMPARE(mClient->waitReady(), fuMode ? 1 : 0);

    // The text is empty when flash matches and otherwise describes the difference, which makes it
    // the failure message as well.
    const std::string difference = VirtualQpix::compareFlash(Address, toBytes(after));
    QVERIFY2(difference.empty(), difference.c_str());
    const VirtualQpix::State state = VirtualQpix::state();
    // Counts program commands and not bytes: the row with a whole page of 0xF0 still gives 1.
    QCOMPARE(state.overwriteCount, firstOverwrite < 0 ? 0 : 1);
    // The model reports an absolute flash address. Offset 100 in page 0x601 is 0x60100 + 100 =
    // 0x60164.
    if (firstOverwrite >= 0)
        QCOMPARE(state.firstOverwriteAddress.value_or(0), Address + quint32(firstOverwrite));
    if (!fuMode) {
        QVERIFY(state.programs.empty());
        QCOMPARE(int(state.deviceErrors.size()), 1);
        return;
    }
    QCOMPARE(int(state.programs.size()), 1);
    QCOMPARE(state.programs[0].page, Page);
    QCOMPARE(int(state.programs[0].length), length);

    // The page buffer starts over after a program: a bare program of the next page leaves it erased.
    QCOMPARE(mClient->send(CmdPgmFlashPage, PageSize, Page + 1), WriteResult);
    QVERIFY(VirtualQpix::flashErased(Address + PageSize, PageSize));
}

void TestVirtualQpix::verifyComparesImageCrc_data()
{
    QTest::addColumn<quint32>("kind");
    QTest::addColumn<quint32>("headerAddress");
    QTest::addColumn<quint32>("imageAddress");
    QTest::addColumn<bool>("sendHeader");
    QTest::addColumn<quint32>("crcDelta");
    QTest::addColumn<int>("corruptOffset"); // -1: none
    QTest::addColumn<bool>("matched");

    QTest::newRow("CPU image") << KindCpu << 0u << 0u << true << 0u << -1 << true;
    QTest::newRow("CPU image, wrong header crc") << KindCpu << 0u << 0u << true << 1u << -1 << false;
    // Offset 999 is the last byte of the 1000-byte image, so a CRC that stops short would miss it.
    QTest::newRow("CPU image, corrupted byte") << KindCpu << 0u << 0u << true << 0u << 999 << false;
    QTest::newRow("FPGA image after its header page")
        << KindFpga << 0x60000u << 0x60100u << true << 0u << -1 << true;
    // For this kind the device starts reading one page after the header address, at 0x60100. An
    // image placed at 0x60000 is therefore read without its first 256 bytes.
    QTest::newRow("FPGA image without the header gap")
        << KindFpga << 0x60000u << 0x60000u << true << 0u << -1 << false;
    QTest::newRow("no header") << KindCpu << 0u << 0u << false << 0u << -1 << false;
}

void TestVirtualQpix::verifyComparesImageCrc()
{
    QFETCH(quint32, kind);
    QFETCH(quint32, headerAddress);
    QFETCH(quint32, imageAddress);
    QFETCH(bool, sendHeader);
    QFETCH(quint32, crcDelta);
    QFETCH(int, corruptOffset);
    QFETCH(bool, matched);
    const Bytes image = pattern(1000, 3);
    const quint32 crc = VirtualQpix::crc32(image.data(), image.size());
    QVERIFY(mClient->enterFUMode());

    QVERIFY(mClient->programImage(imageAddress, image));
    // Inverting the byte guarantees that it changes, and a CRC-32 always detects damage limited to
    // one byte. The write bypasses the programming commands, so it causes no overwrite or device
    // error.
    if (corruptOffset >= 0)
        VirtualQpix::writeFlash(
            imageAddress + quint32(corruptOffset), Bytes {quint8(~image[size_t(corruptOffset)])});
    if (sendHeader)
        mClient->sendHeader({kind, headerAddress, quint32(image.size()), 0, crc + crcDelta});
    // The number is one page past the header address for both kinds. The CPU row matches with its
    // image at 0 although 0x100 is sent, so for that kind the start does not come from this
    // number.
    QCOMPARE(mClient->send(CmdVerifyImageCrc, quint16(image.size()), headerAddress + PageSize), WriteResult);

    const VirtualQpix::State state = VirtualQpix::state();
    // A verification without a header still counts as one, although it is logged as an error and
    // cannot match.
    QCOMPARE(state.verifyCount, 1);
    QCOMPARE(state.lastVerifyMatched, matched);
    // A CRC that does not match is a normal result and no device error. Only the missing header is
    // logged.
    QCOMPARE(state.deviceErrors.empty(), sendHeader);
    // Every later answer carries the CRC the device computed.
    const Answer status = mClient->request(CmdReadCurrentReport);
    QCOMPARE(status.crc(), state.lastVerifyCrc);
    // With a wrong CRC in the header the device still computes the right one over intact flash, so
    // the two may be equal there. In the other failing rows they must differ.
    if (matched)
        QCOMPARE(status.crc(), crc);
    else
        QVERIFY(status.crc() != crc || crcDelta != 0);
}

void TestVirtualQpix::serialNumber_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("reject");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("deviceErrors");

    QTest::newRow("ten characters") << QByteArray("0012345678") << false << QByteArray("0012345678") << 0;
    // The explicit size of 10 keeps the zeros in the array. Without it the array would end at the
    // first one.
    QTest::newRow("short, zero padded")
        << QByteArray("00AB") << false << QByteArray("00AB\0\0\0\0\0\0", 10) << 0;
    // An empty number is accepted and clears the field to ten zero bytes.
    QTest::newRow("empty") << QByteArray() << false << QByteArray(10, '\0') << 0;
    // One character too many is refused as a device error, without the rejection bit in the
    // status. A number the device itself rejects is the reverse: the bit is set and no error is
    // logged. Both keep the old number.
    QTest::newRow("eleven refused") << QByteArray("00123456789") << false << QByteArray("0123456789") << 1;
    QTest::newRow("device rejects") << QByteArray("0012345678") << true << QByteArray("0123456789") << 0;
}

void TestVirtualQpix::serialNumber()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, reject);
    QFETCH(QByteArray, stored);
    QFETCH(int, deviceErrors);
    // Set on the running device, so the client opened by init() stays usable.
    VirtualQpix::setRejectSerial(reject);

    QCOMPARE(mClient->send(CmdSetSerialNumber, quint16(text.size()), 0, toBytes(text), 8 + text.size()),
        9 + text.size());
    const Answer verdict = mClient->request(CmdReadCurrentReport);
    QCOMPARE(bool(verdict.status() & StatusSerialRejected), reject);
    QCOMPARE(verdict.serial(), stored);
    // The verdict belongs to one answer only.
    QCOMPARE(mClient->request(CmdReadCurrentReport).status(), quint32(0));

    const VirtualQpix::State state = VirtualQpix::state();
    QCOMPARE(QByteArray::fromStdString(state.serial), stored);
    QCOMPARE(state.serialRejections, reject ? 1 : 0);
    QCOMPARE(int(state.deviceErrors.size()), deviceErrors);
}

void TestVirtualQpix::serialFaultsPerUnit_data()
{
    QTest::addColumn<QByteArray>("fault"); // a setting of the environment, NAME=VALUE
    QTest::addColumn<QByteArray>("faultUnit"); // QPIX_VIRTUAL_FAULT_UNIT; empty: every unit
    QTest::addColumn<QStringList>("seen"); // unit by unit, once each was sent K10000000 and its number

    // "K10000000" and the unit's digit make ten characters, which fill the field without padding.
    const QString taken0 = QStringLiteral("reports K100000000, stores K100000000");
    const QString taken1 = QStringLiteral("reports K100000001, stores K100000001");
    // The two units start with different numbers, so a result taken from the wrong unit is
    // noticed.
    const QString refused0 = QStringLiteral("refuses, reports 0123456789, stores 0123456789");
    const QString refused1 = QStringLiteral("refuses, reports 0123456701, stores 0123456701");
    const QString silent0 = QStringLiteral("silent, stores 0123456789");
    const QString silent1 = QStringLiteral("silent, stores 0123456701");
    const QByteArray reject("QPIX_VIRTUAL_REJECT_SERIAL=1");
    const QByteArray stall("QPIX_VIRTUAL_STALL_AT_SERIAL=1");
    QTest::newRow("refused by unit 1") << reject << QByteArray("1") << QStringList {taken0, refused1};
    QTest::newRow("refused by every unit") << reject << QByteArray() << QStringList {refused0, refused1};
    QTest::newRow("unit 0 stalls") << stall << QByteArray("0") << QStringList {silent0, taken1};
    QTest::newRow("every unit stalls") << stall << QByteArray() << QStringList {silent0, silent1};
    // The replacement is stored and not just reported, so the number that was sent is lost. Only
    // four characters remain once the padding is removed.
    QTest::newRow("unit 1 reads back another")
        << QByteArray("QPIX_VIRTUAL_SERIAL_READBACK=K999") << QByteArray("1")
        << QStringList {taken0, QStringLiteral("reports K999, stores K999")};
    const QString readBack = QStringLiteral("reports 0000000000, stores 0000000000");
    QTest::newRow("every unit reads back another") << QByteArray("QPIX_VIRTUAL_SERIAL_READBACK=0000000000")
                                                   << QByteArray() << QStringList {readBack, readBack};
}

void TestVirtualQpix::serialFaultsPerUnit()
{
    QFETCH(QByteArray, fault);
    QFETCH(QByteArray, faultUnit);
    QFETCH(QStringList, seen);
    // The client from init() belongs to the default device and has to be closed before the
    // settings build two new ones.
    mClient.reset();
    // Splits the setting at its first equals sign into the name and value pair that
    // resetFromSettings() takes.
    const int equals = fault.indexOf('=');
    QList<QPair<QByteArray, QByteArray>> settings {
        {"QPIX_VIRTUAL_DEVICES", "hdmi*2"}, {fault.left(equals), fault.mid(equals + 1)}};
    // Leaving the setting out applies the fault to every unit.
    if (!faultUnit.isEmpty())
        settings.append({"QPIX_VIRTUAL_FAULT_UNIT", faultUnit});
    resetFromSettings(settings);

    QStringList actual;
    for (size_t unit = 0; unit < 2; ++unit) {
        // Lives for one pass of the loop, so no handle is open when the units are unplugged
        // further down.
        Client client(hid_open_path(unitPath(unit).constData()));
        QVERIFY(client.handle());
        const Bytes text = toBytes("K10000000" + QByteArray::number(qulonglong(unit)));
        QCOMPARE(client.send(CmdSetSerialNumber, quint16(text.size()), 0, text, 8 + int(text.size())),
            9 + int(text.size()));
        // Writing succeeds even on a stalled unit. Only the read that follows shows the silence,
        // and it is called separately so that it can be given its own timeout.
        QCOMPARE(client.send(CmdReadCurrentReport, 0, 0), WriteResult);
        actual << serialSeen(client.read(SilenceTimeoutMs), VirtualQpix::state(unit));
    }
    QCOMPARE(actual, seen);
    // A unit that stalls logs both of its reports as swallowed, the serial number among them.
    int swallowed = 0;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic())
        swallowed += QString::fromStdString(entry.text).endsWith(QLatin1String("[stalled]"));
    // Each silent unit swallows the serial number and the status request: one stalled unit gives
    // 2, both give 4, and the other faults give 0.
    QCOMPARE(swallowed, 2 * int(seen.filter(QStringLiteral("silent")).size()));

    // Plugged in again, a unit that stalled answers again; each keeps what it stored.
    for (size_t unit = 0; unit < 2; ++unit) {
        QVERIFY(VirtualQpix::unplugUnit(unit));
        QVERIFY(VirtualQpix::plugUnit(unit));
        Client client(hid_open_path(unitPath(unit).constData()));
        const Answer answer = client.request(CmdReadCurrentReport);
        QCOMPARE(answer.result, ReportSize);
        // Takes what follows "stores " in the expected text, so "silent, stores 0123456789" gives
        // "0123456789".
        QCOMPARE(withoutPadding(answer.serial()), seen[int(unit)].section(QLatin1String("stores "), 1));
    }
}

void TestVirtualQpix::busyBitCountsPolls_data()
{
    QTest::addColumn<int>("pollsErase");
    QTest::addColumn<int>("pollsProgram");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("busyForever");
    QTest::addColumn<int>("busyAnswers"); // -1: never clears

    QTest::newRow("erase, 5 polls") << 5 << 1 << true << false << 5;
    QTest::newRow("erase, ready at once") << 0 << 1 << true << false << 0;
    // The two settings differ, 5 for erasing and 3 for programming, so using the wrong one would
    // show in the count.
    QTest::newRow("program, 3 polls") << 5 << 3 << false << false << 3;
    // Being stuck takes precedence over the configured single poll, and waitReady() gives up with
    // -1.
    QTest::newRow("erase, busy forever") << 1 << 1 << true << true << -1;
    QTest::newRow("program, busy forever") << 1 << 1 << false << true << -1;
}

void TestVirtualQpix::busyBitCountsPolls()
{
    QFETCH(int, pollsErase);
    QFETCH(int, pollsProgram);
    QFETCH(bool, erase);
    QFETCH(bool, busyForever);
    QFETCH(int, busyAnswers);
    VirtualQpix::Config config;
    config.busyPollsErase = pollsErase;
    config.busyPollsProgram = pollsProgram;
    config.busyForever = busyForever;
    reopen(config);
    QVERIFY(mClient->enterFUMode());

    if (erase)
        QCOMPARE(mClient->erase(0), WriteResult);
    else
        QCOMPARE(mClient->send(CmdPgmFlashPage, PageSize, 0), WriteResult);
    QCOMPARE(mClient->waitReady(), busyAnswers);
    if (busyAnswers >= 0)
        return;

    // A stuck device refuses further flash work; releasing it lets the next poll see ready.
    QCOMPARE(mClient->send(CmdPgmFlashPage, PageSize, 1), WriteResult);
    VirtualQpix::State state = VirtualQpix::state();
    QVERIFY(state.busy);
    QCOMPARE(int(state.deviceErrors.size()), 1);
    VirtualQpix::setBusyForever(false);
    // No polls are left over from before, so the first answer after the release is already ready.
    QCOMPARE(mClient->waitReady(), 0);
}

void TestVirtualQpix::resetFlashIsErased()
{
    // Flash of dropped devices is reused after a reset; none of what they held may show through, or a
    // missing erase would pass unseen.
    VirtualQpix::Config two;
    two.devices = VirtualQpix::DeviceSet::HdmiAndSdi;
    const std::vector<uint8_t> erased(VirtualQpix::FlashSize, 0xFF);
    // The later rounds do the real work: round 1 would find the zeros of round 0, and round 2 the
    // ones of round 1. No fill value is 0xFF, so leftovers cannot pass for erased flash.
    for (int round = 0; round < 3; ++round) {
        VirtualQpix::reset(two);
        for (size_t device = 0; device < 2; ++device) {
            // Comparing the text with an empty string, rather than testing for emptiness, makes a
            // failure print where flash differs.
            QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(0, erased, device)), QString());
            VirtualQpix::writeFlash(0, std::vector<uint8_t>(VirtualQpix::FlashSize, uint8_t(round)), device);
        }
    }
}

void TestVirtualQpix::unplugAtPageProgram()
{
    VirtualQpix::Config config;
    // The unit disappears at its second page program, so the first one below must still succeed.
    config.unplugAtPage = 2;
    reopen(config);
    QVERIFY(mClient->enterFUMode());
    const Bytes page = pattern(PageSize, 9);

    QVERIFY(mClient->programPage(0x601, page));
    // The second page is sent step by step instead of through programPage(), so that loading it is
    // seen to work and only the program command fails.
    QVERIFY(mClient->writePage(page));
    QVERIFY(mClient->waitReady() >= 0);
    QCOMPARE(mClient->send(CmdPgmFlashPage, PageSize, 0x602), -1);
    QCOMPARE(mClient->read().result, -1);

    QVERIFY(VirtualQpix::compareFlash(0x60100, page).empty());
    // The interrupted program leaves its page fully erased, not partly written.
    QVERIFY(VirtualQpix::flashErased(0x60200, PageSize));
    QVERIFY(!VirtualQpix::state().present);
    // A product number of 0 matches any product of this vendor. With no device left the list is
    // null, so there is nothing to free.
    hid_device_info *devices = hid_enumerate(0x1F6A, 0);
    QVERIFY(!devices);
    const auto traffic = VirtualQpix::traffic();
    QVERIFY(QString::fromStdString(traffic.back().text).endsWith(QLatin1String("[unplugged]")));
}

// The tests need no window system, so this main function creates only a core application.
QTEST_GUILESS_MAIN(TestVirtualQpix)
#include "tst_virtualqpix.moc"
