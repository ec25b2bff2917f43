/*
 * Checks how a serial number is written to the device, against a virtual Q-PIX instead of
 * hardware. Each test resets the virtual device, opens it through the shared hidDevice, runs
 * writeSerialNumber or the thread's setSerialNumber, and then compares the recorded traffic, the
 * serial number the device holds and the captured log lines. The log list is shared by the tests
 * and emptied before each row. The last test adds a second thread that polls the same channel, to
 * show that a command, its status request and the answer stay together.
 */
#include "commandreport.h"
#include "commands.h"
#include "serialnumber.h"
#include "updatefpgathread.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtTest>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Needed so that QTest can carry the enum in a data column; the macro has to stand at global
// scope, ahead of the first addColumn that uses the type.
Q_DECLARE_METATYPE(SerialNumberResult)

namespace {

constexpr quint8 SetSerialCode = 0xF5;
constexpr quint8 StatusRequestCode = 0x77;
constexpr quint8 FlashStatusCode = 0xAA;
// The length takes two bytes, high byte first: ten characters are sent as 0x00 at offset 1 and
// 0x0A at offset 2.
constexpr int LengthOffset = 1;
constexpr int AddressOffset = 3;
constexpr int PayloadOffset = 8;
constexpr int StatusByte2 = 6; // bits 16 to 23 of the little-endian status word
const char *const DefaultSerial = "0123456789";

struct LogLine
{
    QString category;
    QtMsgType type;
    QString text;
};

// Filled by recordMessage in the order of logging. init() empties it, so the counts in a test
// cover that row alone.
std::vector<LogLine> logged;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    logged.push_back({QString::fromLatin1(context.category), type, text});
}

// Returns copies in traffic order, so the result stays usable after clearTraffic(). Incoming
// reports are skipped even if their first byte equals the code.
std::vector<VirtualQpix::TrafficEntry> outgoing(uint8_t code)
{
    std::vector<VirtualQpix::TrafficEntry> found;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic()) {
        if (entry.direction == VirtualQpix::TrafficEntry::Out && entry.bytes[0] == code)
            found.push_back(entry);
    }
    return found;
}

// The device keeps ten bytes, zeros after the text: "7" becomes '7' and nine zeros, an empty
// serial number ten zeros. The explicit size keeps a zero byte inside the input from ending the
// string early.
std::string storedSerial(const QByteArray &serial)
{
    std::string padded(serial.constData(), size_t(serial.size()));
    padded.resize(10, '\0');
    return padded;
}

// The reset comes first, so the device that gets opened already follows the given configuration.
bool connectDevice(const VirtualQpix::Config &config = VirtualQpix::Config())
{
    VirtualQpix::reset(config);
    return hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId) == 0;
}

} // namespace

class TestSerialNumber : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void sendsTheCharactersAfterTheHeader_data();
    void sendsTheCharactersAfterTheHeader();
    void verdictIsStatusBit16_data();
    void verdictIsStatusBit16();
    void failuresNameTheirCause_data();
    void failuresNameTheirCause();
    void exchangeDoesNotInterleave();

private:
    QtMessageHandler mPreviousHandler = nullptr;
};

void TestSerialNumber::initTestCase()
{
    qRegisterMetaType<SerialNumberResult>();
    // The expected failure lines are debug messages of this category; without the rule, outside
    // logging settings could keep them from the handler.
    QLoggingCategory::setFilterRules(QStringLiteral("qpix.update.debug=true"));
    // A silent device costs a few expired reads; short ones keep that row quick.
    hidDevice.setReadTimeoutMs(50);
}

void TestSerialNumber::init()
{
    logged.clear();
    mPreviousHandler = qInstallMessageHandler(recordMessage);
}

// QTest runs this after a failed row too, so neither the recording handler nor an open device
// leaks into the next one.
void TestSerialNumber::cleanup()
{
    qInstallMessageHandler(mPreviousHandler);
    hidDevice.close();
}

void TestSerialNumber::sendsTheCharactersAfterTheHeader_data()
{
    QTest::addColumn<QByteArray>("serial");

    QTest::newRow("ten characters") << QByteArray("00K1234567");
    QTest::newRow("one character") << QByteArray("7");
    QTest::newRow("empty") << QByteArray();
}

void TestSerialNumber::sendsTheCharactersAfterTheHeader()
{
    QFETCH(QByteArray, serial);
    QVERIFY(connectDevice());
    // Drops what opening the device produced, so that the indices used below count from the serial
    // number command.
    VirtualQpix::clearTraffic();

    UpdateFPGAThread thread;
    QCOMPARE(thread.setSerialNumber(serial), 0);

    const std::vector<VirtualQpix::TrafficEntry> sent = outgoing(SetSerialCode);
    QCOMPARE(sent.size(), size_t(1));
    const VirtualQpix::Report &report = sent.front().bytes;
    const int n = serial.size();
    QCOMPARE((report[LengthOffset] << 8) | report[LengthOffset + 1], n);
    // Offset 2 is left out because it holds the low length byte. Offset 1 must be zero as well,
    // since no row is longer than ten characters.
    for (int i = 1; i < PayloadOffset; ++i) {
        if (i != LengthOffset + 1)
            QVERIFY2(report[size_t(i)] == 0, qPrintable(QStringLiteral("header byte %1").arg(i)));
    }
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(report.data()) + PayloadOffset, n), serial);
    for (size_t i = size_t(PayloadOffset + n); i < report.size(); ++i)
        QVERIFY2(report[i] == 0, qPrintable(QStringLiteral("byte %1 after the characters").arg(i)));

    // The verdict comes from a fresh status report, asked for right after the command.
    const std::vector<VirtualQpix::TrafficEntry> all = VirtualQpix::traffic();
    // Index 0 is the command, 1 the status request and 2 at least one more report, the answer.
    QVERIFY(all.size() >= 3);
    QCOMPARE(all[1].direction, VirtualQpix::TrafficEntry::Out);
    QCOMPARE(all[1].bytes[0], StatusRequestCode);

    QCOMPARE(VirtualQpix::state().serial, storedSerial(serial));
    QVERIFY(logged.empty());
}

void TestSerialNumber::verdictIsStatusBit16_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("value");
    QTest::addColumn<SerialNumberResult>("expected");

    QTest::newRow("byte 6 = 0x01: bit 16") << StatusByte2 << 0x01 << SerialNumberResult::Refused;
    QTest::newRow("byte 6 = 0x00") << StatusByte2 << 0x00 << SerialNumberResult::Stored;
    // The subtraction binds tighter than the stream operator, so this row sets byte 5. Its
    // neighbours in the table show that a set bit beside bit 16 does not count as a refusal.
    QTest::newRow("byte 5 = 0x01: bit 8") << StatusByte2 - 1 << 0x01 << SerialNumberResult::Stored;
    QTest::newRow("byte 6 = 0x02: bit 17") << StatusByte2 << 0x02 << SerialNumberResult::Stored;
    QTest::newRow("byte 7 = 0x80: busy") << StatusByte2 + 1 << 0x80 << SerialNumberResult::Stored;
}

void TestSerialNumber::verdictIsStatusBit16()
{
    QFETCH(int, byte);
    QFETCH(int, value);
    QFETCH(SerialNumberResult, expected);

    // A silent device and one scripted status report: the verdict rests on that report alone.
    QVERIFY(connectDevice());
    // Stalled only after the open has succeeded. From here the device answers nothing itself, and
    // the queued report is what the read finds.
    VirtualQpix::setStalled(true);
    VirtualQpix::Report status {};
    status[size_t(byte)] = uint8_t(value);
    VirtualQpix::queueInputReport(status);

    // Called directly because the thread's entry reduces the result to 0 or -1 and would hide
    // which failure it was.
    QCOMPARE(writeSerialNumber("00K1234567"), expected);
    const bool refused = expected == SerialNumberResult::Refused;
    QCOMPARE(logged.size(), size_t(refused ? 1 : 0));
    if (refused) {
        QCOMPARE(logged.front().category, QStringLiteral("qpix.update"));
        QCOMPARE(logged.front().type, QtDebugMsg);
        QCOMPARE(logged.front().text, QStringLiteral("Device reported failure to set serial number\n"));
    }
}

// Travels through the data table as an int, which spares the enum a metatype declaration. TooLong
// needs no set-up in the test, as the serial number itself is the fault.
enum class Fault { None, TooLong, Rejecting, NoDevice, WritesFail, Silent };

void TestSerialNumber::failuresNameTheirCause_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<SerialNumberResult>("expected");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("reachesDevice");

    QTest::newRow("eleven characters")
        << int(Fault::TooLong) << QByteArray("00K12345678") << SerialNumberResult::TooLong
        << QStringLiteral("Invalid serial number length, expected <=10 alpha numeric chars\n") << false;
    QTest::newRow("device refuses") << int(Fault::Rejecting) << QByteArray("00K1234567")
                                    << SerialNumberResult::Refused
                                    << QStringLiteral("Device reported failure to set serial number\n")
                                    << true;
    // This row and the next log the same line; the result value is what tells a missing device
    // from a failed write.
    QTest::newRow("no device open") << int(Fault::NoDevice) << QByteArray("00K1234567")
                                    << SerialNumberResult::NoDevice
                                    << QStringLiteral("ProgramSerialNumber writeCmd failed\n") << false;
    QTest::newRow("write fails") << int(Fault::WritesFail) << QByteArray("00K1234567")
                                 << SerialNumberResult::NotSent
                                 << QStringLiteral("ProgramSerialNumber writeCmd failed\n") << false;
    QTest::newRow("device silent") << int(Fault::Silent) << QByteArray("00K1234567")
                                   << SerialNumberResult::NoAnswer
                                   << QStringLiteral("ProgramSerialNumber read report failed\n") << true;
}

void TestSerialNumber::failuresNameTheirCause()
{
    QFETCH(int, fault);
    QFETCH(QByteArray, serial);
    QFETCH(SerialNumberResult, expected);
    QFETCH(QString, line);
    QFETCH(bool, reachesDevice);

    VirtualQpix::Config config;
    config.rejectSerial = fault == int(Fault::Rejecting);
    config.failAllWrites = fault == int(Fault::WritesFail);
    // Set for this row alone, because zero is itself a setting: the device falls silent from the
    // first report on.
    if (fault == int(Fault::Silent))
        config.stallAfterReports = 0;
    QVERIFY(connectDevice(config));
    if (fault == int(Fault::NoDevice))
        hidDevice.close();
    VirtualQpix::clearTraffic();
    const uint64_t writesBefore = VirtualQpix::state().writeCalls;

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(writeSerialNumber(serial), expected);
    // Only that the wait is bounded at all; the read's own limit is far below this.
    QVERIFY(clock.elapsed() < 120000);

    QCOMPARE(logged.size(), size_t(1));
    QCOMPARE(logged.front().category, QStringLiteral("qpix.update"));
    QCOMPARE(logged.front().type, QtDebugMsg);
    QCOMPARE(logged.front().text, line);

    QCOMPARE(outgoing(SetSerialCode).size(), size_t(reachesDevice ? 1 : 0));
    // An overlong serial number must be turned down before any write call. The other rows are not
    // held to this, since a failing write is still a call.
    if (fault == int(Fault::TooLong))
        QCOMPARE(VirtualQpix::state().writeCalls, writesBefore);
    // Whatever the fault, the device must still hold the serial number it started with.
    QCOMPARE(VirtualQpix::state().serial, storedSerial(DefaultSerial));

    // The thread's entry gives the same verdict as 0 or -1.
    logged.clear();
    UpdateFPGAThread thread;
    QCOMPARE(thread.setSerialNumber(serial), -1);
}

void TestSerialNumber::exchangeDoesNotInterleave()
{
    // A little latency per report widens the gaps another thread could slip into.
    VirtualQpix::Config config;
    config.latencyUs = 200;
    QVERIFY(connectDevice(config));
    VirtualQpix::clearTraffic();

    // Another thread keeps asking for the flash status while the serial numbers go out.
    std::atomic<bool> done {false};
    std::atomic<int> polls {0};
    std::unique_ptr<QThread> poller(QThread::create([&done, &polls] {
        while (!done) {
            readFlashStatus(processChannel(), 2);
            ++polls;
        }
    }));
    poller->start();
    // Waits for a first completed poll, so that the two threads really compete when the serial
    // numbers start.
    QTRY_VERIFY_WITH_TIMEOUT(polls > 0, 30000);
    UpdateFPGAThread thread;
    constexpr int Rounds = 100;
    int stored = 0;
    // The comparison is evaluated before the addition, so each success adds 1. The last digit
    // cycles from 0 to 9, which keeps the text at ten characters.
    for (int i = 0; i < Rounds; ++i)
        stored += thread.setSerialNumber(QByteArray("00K765432") + QByteArray::number(i % 10)) == 0;
    done = true;
    // The poller uses done and polls by reference, so it has to end before they go out of scope,
    // and before the traffic is read.
    QVERIFY(poller->wait(60000));
    QCOMPARE(stored, Rounds);

    // Each command is followed by its own status request and that request's answer, nothing between.
    const std::vector<VirtualQpix::TrafficEntry> all = VirtualQpix::traffic();
    int commands = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].direction != VirtualQpix::TrafficEntry::Out || all[i].bytes[0] != SetSerialCode)
            continue;
        ++commands;
        // Guards the two look-ahead accesses below: a command without two reports after it fails
        // here.
        QVERIFY(i + 2 < all.size());
        QCOMPARE(all[i + 1].direction, VirtualQpix::TrafficEntry::Out);
        QCOMPARE(all[i + 1].bytes[0], StatusRequestCode);
        QCOMPARE(all[i + 2].direction, VirtualQpix::TrafficEntry::In);
        // An answer to the poller would carry the flash status code in byte 1.
        QVERIFY(all[i + 2].bytes[1] != FlashStatusCode);
    }
    QCOMPARE(commands, Rounds);
}

QTEST_GUILESS_MAIN(TestSerialNumber)
#include "tst_serialnumber.moc"
