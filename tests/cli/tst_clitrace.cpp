/*
 * Checks how traced messages become the lines shown to a user, by calling traceLines with a
 * category and a message and comparing the whole list it returns. Plain messages are written out
 * in the rows. Report traces are built by two helpers: one dumps a real CommandReport, the other
 * lays out a status report byte by byte. Both yield a direction, a byte count and a hex dump, so
 * the code under test has to decode the bytes again.
 */
#include "clitrace.h"
#include "commandreport.h"
#include "currentreport.h"
#include "imageheader.h"

#include <QtTest>

namespace {

// The default count, one more than Size, yields a line with no remark. Rows pass -1 or 24 to get a
// bracketed remark about the write.
QString sent(const CommandReport &report, int written = CommandReport::Size + 1)
{
    // The length is given explicitly because a report may hold zero bytes, which would otherwise
    // end the string early.
    const QByteArray bytes(reinterpret_cast<const char *>(report.data()), CommandReport::Size);
    return QStringLiteral("out %1 %2").arg(written).arg(QString::fromLatin1(bytes.toHex()));
}

// Stores the low byte first: 0x1234abcd in 4 bytes becomes cd ab 34 12, and 10 in 2 bytes becomes
// 0a 00. The caller keeps offset + size within the array.
void putLe(QByteArray &bytes, int offset, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

// A status report laid out field by field, as the device sends it.
QString received(quint8 echo, quint32 status, quint32 crc, const QByteArray &serial = "0123456789")
{
    // Zero filling gives the fields not set below a known value and pads a serial number shorter
    // than its field.
    QByteArray bytes(CurrentReport::Size, '\0');
    bytes[CurrentReport::EchoOffset] = char(echo);
    putLe(bytes, CurrentReport::StatusOffset, status, 4);
    putLe(bytes, CurrentReport::CrcOffset, crc, 4);
    putLe(bytes, CurrentReport::Fx3MajorOffset, 1, 2);
    putLe(bytes, CurrentReport::Fx3MinorOffset, 2, 2);
    putLe(bytes, CurrentReport::FpgaMajorOffset, 1, 2);
    // A minor version of 10 must come out as 1.10, not as 1.1.
    putLe(bytes, CurrentReport::FpgaMinorOffset, 10, 2);
    // Replacing as many bytes as are inserted keeps the report at Size bytes.
    bytes.replace(CurrentReport::SerialOffset, serial.size(), serial);
    return QStringLiteral("in %1 %2").arg(CurrentReport::Size).arg(QString::fromLatin1(bytes.toHex()));
}

} // namespace

class TestCliTrace : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
};

void TestCliTrace::lines_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("expected");

    const QString report = QString::fromLatin1(ReportTraceCategory);
    // 16 characters. The rows send 17 bytes, which takes in the terminating zero that constData()
    // guarantees.
    const QByteArray fuGuard = "QPIX-FU-UNLOCK-1";
    const QByteArray data(56, 'x');
    ImageHeaderRecord header;
    header.kind = ImageKindFpga;
    header.flashAddress = FpgaFlashAddress;
    header.length = 802570;
    header.crc = 0x35ec8cc8;
    const auto headerBytes = header.bytes();
    // Page 0x601 is 6 * 256 + 1 = 1537, the decimal number expected below. The report is shared by
    // the rows for a full, a failed and a short write, so just the remark at the end differs.
    const CommandReport pageProgram(CmdPgmFlashPage, 256, 0x601);

    QTest::newRow("trace ending in line breaks")
        << "qpix.update"
        << "\nProgramming CPU image\n\r" << QStringList {"update: Programming CPU image"};
    QTest::newRow("trace of line breaks only") << "qpix.update"
                                               << "\n\r" << QStringList {};
    // A run of mixed line breaks separates two lines without an empty one between them, and both
    // get the prefix.
    QTest::newRow("trace of two lines")
        << "qpix.device"
        << "No Q-PIXs found\n\n\rsecond" << QStringList {"device: No Q-PIXs found", "device: second"};
    QTest::newRow("no category") << "default"
                                 << "  hello " << QStringList {"hello"};
    // The bytes c2 9b are UTF-8 for the single control character U+009B, so one escape is
    // expected, not two.
    QTest::newRow("trace quoting a holder's name")
        << "qpix.discovery"
        << "in use by another program: \x1b[2Kowned\xc2\x9b"
        << QStringList {"discovery: in use by another program: \\x1b[2Kowned\\x9b"};
    QTest::newRow("another program's category") << "qt.core.x"
                                                << "m" << QStringList {"qt.core.x: m"};

    QTest::newRow("enableFUMode") << report
                                  << sent(CommandReport(
                                         CmdEnableFUMode, 17, 0x51504958, fuGuard.constData(), 17))
                                  << QStringList {"> enableFUMode guard=0x51504958 length=17"};
    QTest::newRow("confirmFUMode") << report
                                   << sent(CommandReport(
                                          CmdConfirmFUMode, 17, 0x51504958, fuGuard.constData(), 17))
                                   << QStringList {"> confirmFUMode guard=0x51504958 length=17"};
    // The address, length and checksum expected here come from the header in the payload: the
    // report's own address is 0 and its own length is the header's size.
    QTest::newRow("writeImageHeader")
        << report
        << sent(CommandReport(
               CmdWriteImageHeader, ImageHeaderRecord::Size, 0, headerBytes.data(), ImageHeaderRecord::Size))
        << QStringList {"> writeImageHeader FPGA address=0x00060000 length=802570 crc=0x35ec8cc8"};
    // The 11 bytes are the ten characters and their terminating zero. The address argument, 6, is
    // shown as the sector.
    QTest::newRow("eraseFlashSector")
        << report << sent(CommandReport(CmdEraseFlashSector, 11, 6, "ERASE-QPIX", 11))
        << QStringList {"> eraseFlashSector sector=6"};
    QTest::newRow("pgmFlashPage") << report << sent(pageProgram)
                                  << QStringList {"> pgmFlashPage page=1537 length=256"};
    QTest::newRow("writePageData") << report
                                   << sent(CommandReport(CmdWritePageData, 56, 168, data.constData(), 56))
                                   << QStringList {"> writePageData offset=168 length=56"};
    // 0x4000 is 16384: lengths are expected in decimal, addresses in hex with eight digits.
    QTest::newRow("verifyImageCrc") << report << sent(CommandReport(CmdVerifyImageCrc, 0x4000, 0x60100))
                                    << QStringList {"> verifyImageCrc address=0x00060100 length=16384"};
    QTest::newRow("readCurrentReport")
        << report << sent(CommandReport(CmdReadCurrentReport, 0, 0)) << QStringList {"> readCurrentReport"};
    QTest::newRow("readFlashStatus") << report << sent(CommandReport(CmdReadFlashStatus, 0, 0))
                                     << QStringList {"> readFlashStatus"};
    QTest::newRow("setSerialNumber") << report
                                     << sent(CommandReport(CmdSetSerialNumber, 10, 0, "00K1234567", 10))
                                     << QStringList {"> setSerialNumber serial=\"00K1234567\""};
    QTest::newRow("unknown command") << report << sent(CommandReport(0x42, 3, 0x10))
                                     << QStringList {"> command 0x42 length=3 address=0x00000010"};
    QTest::newRow("failed write") << report << sent(pageProgram, -1)
                                  << QStringList {"> pgmFlashPage page=1537 length=256 [write failed]"};
    QTest::newRow("short write") << report << sent(pageProgram, 24)
                                 << QStringList {"> pgmFlashPage page=1537 length=256 [24 bytes written]"};

    QTest::newRow("FU mode, ready")
        << report << received(EchoFUMode, 0, 0x1234abcd)
        << QStringList {"< FU mode ready crc=0x1234abcd cpu=1.2 fpga=1.10 serial=\"0123456789\""};
    QTest::newRow("flash status, busy")
        << report << received(EchoFlashStatus, StatusBusy, 0)
        << QStringList {"< flash status busy crc=0x00000000 cpu=1.2 fpga=1.10 serial=\"0123456789\""};
    // The explicit length of 5 keeps the two zeros inside the array. They are dropped from the
    // text, and the C after them still shows.
    QTest::newRow("serial refused, zeros left out of the serial")
        << report << received(CmdReadCurrentReport, StatusSerialRejected, 0, QByteArray("AB\0\0C", 5))
        << QStringList {"< status ready serial-refused crc=0x00000000 cpu=1.2 fpga=1.10 serial=\"ABC\""};
    // Serial bytes are escaped one by one, so c2 9b gives two escapes here, unlike in a text
    // message. The quote becomes \x22 and the backslash is doubled, which keeps the quoted serial
    // unambiguous.
    QTest::newRow("serial with escapes, quote and backslash")
        << report << received(CmdReadCurrentReport, 0, 0, QByteArray("\x1b]0;\"\\\a\xc2\x9b", 9))
        << QStringList {
               "< status ready crc=0x00000000 cpu=1.2 fpga=1.10 serial=\"\\x1b]0;\\x22\\\\\\x07\\xc2\\x9b\""};
    // An echo without a name is shown as a number, and so is a status with bits that have no
    // wording. Neither stops the remaining fields from being decoded.
    QTest::newRow("other status bits")
        << report << received(0x33, 5, 0)
        << QStringList {
               "< echo=0x33 ready status=0x00000005 crc=0x00000000 cpu=1.2 fpga=1.10 serial=\"0123456789\""};
    QTest::newRow("read expired") << report << "in 0" << QStringList {"< nothing yet (the read expired)"};
    QTest::newRow("read failed") << report << "in -1" << QStringList {"< read failed"};
    // A message that does not parse as a report falls back to the plain form, category prefix
    // included.
    QTest::newRow("not a report trace") << report << "in x" << QStringList {"device.report: in x"};
}

// Qt Test runs this once per row of lines_data(). The names and types fetched must match the
// columns added there. Comparing whole lists also catches a surplus or missing line.
void TestCliTrace::lines()
{
    QFETCH(QString, category);
    QFETCH(QString, message);
    QFETCH(QStringList, expected);

    QCOMPARE(traceLines(category, message), expected);
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliTrace)
#include "tst_clitrace.moc"
