/*
 * Turns Qt log messages into readable lines on stderr. installTraceHandler() registers
 * traceHandler(), which passes each message through traceLines(). Messages of the report category
 * hold raw bytes in hex and are decoded by reportTraceLine(), with one describe function for
 * commands sent and one for answers read; other messages are split into lines and prefixed with
 * their category. Messages may come from several threads, so the output is written under one
 * mutex.
 */
#include "clitrace.h"

#include "commandreport.h"
#include "currentreport.h"
#include "displaytext.h"
#include "imageheader.h"
#include "unitstatus.h"

#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A complete write is counted as one byte more than the report, so a result of exactly
// CommandReport::Size is shown as a partial write.
constexpr int FullWrite = CommandReport::Size + 1;

bool gTerminal = false;

QString hex32(quint32 value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

// Reads four bytes, lowest first, starting from the last: 78 56 34 12 becomes 0x12, 0x1234,
// 0x123456 and then 0x12345678. The cast to quint8 keeps a byte of 0x80 or more from being
// sign-extended into the upper bits. The caller must make sure that offset + 3 lies inside the
// array.
quint32 le32(const QByteArray &bytes, int offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(offset + i));
    return value;
}

// In quotes, as the one filter shows bytes, with the quote itself escaped too.
QString printable(const QByteArray &bytes)
{
    return QLatin1Char('"') + displayBytes(bytes).replace(QLatin1Char('"'), QStringLiteral("\\x22"))
        + QLatin1Char('"');
}

QString imageHeaderText(const CommandReport &report)
{
    // Copies the header out of the payload so that le32() can read it. The words at 0, 4, 8 and 16
    // are shown; the one at 12 is left out of the trace.
    const QByteArray header(reinterpret_cast<const char *>(report.payload()), ImageHeaderRecord::Size);
    const quint32 kind = le32(header, 0);
    const QString kindText = kind == ImageKindCpu ? QStringLiteral("CPU")
        : kind == ImageKindFpga                   ? QStringLiteral("FPGA")
                                                  : QStringLiteral("kind=") + hex32(kind);
    return QStringLiteral("writeImageHeader %1 address=%2 length=%3 crc=%4")
        .arg(kindText, hex32(le32(header, 4)))
        .arg(le32(header, 8))
        .arg(hex32(le32(header, 16)));
}

QString reportTraceLine(const QString &message)
{
    // Expects a direction, a signed result and optional hex bytes, as in "in 0" or "out -1", and
    // must match the whole message. Other text in this category is passed on as it is, behind the
    // category name.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(in|out) (-?\\d+)(?: ([0-9a-fA-F]*))?")));
    const QRegularExpressionMatch match = pattern.match(message.trimmed());
    if (!match.hasMatch())
        return QStringLiteral("device.report: ") + message.trimmed();
    const int result = match.captured(2).toInt();
    const QByteArray bytes = QByteArray::fromHex(match.captured(3).toLatin1());
    if (match.captured(1) == QLatin1String("out")) {
        // The command is described before the result is looked at, so a failed write still shows
        // what was being sent. "out -1" without bytes gives "> short report of 0 bytes [write
        // failed]".
        const QString line = QStringLiteral("> ") + describeCommandReport(bytes);
        if (result < 0)
            return line + QStringLiteral(" [write failed]");
        if (result != FullWrite)
            return line + QStringLiteral(" [%1 bytes written]").arg(result);
        return line;
    }
    if (result < 0)
        return QStringLiteral("< read failed");
    if (result == 0)
        return QStringLiteral("< nothing yet (the read expired)");
    return QStringLiteral("< ") + describeAnswerReport(bytes);
}

// Being local to the function, the mutex is created on first use, so a message logged while other
// static objects are still being built can lock it too.
std::mutex &outputMutex()
{
    static std::mutex mutex;
    return mutex;
}

void traceHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "default");
    const QStringList lines = traceLines(category, message);
    QByteArray text;
    for (const QString &line : lines) {
        // Returns to the start of the line and clears it, so that a trace line does not run into
        // the redrawn progress line.
        if (gTerminal)
            text += "\r\x1b[K";
        text += line.toLocal8Bit() + '\n';
    }
    if (!text.isEmpty()) {
        // The message is put together before the lock is taken and goes out in one write, so lines
        // of two threads do not mix within a message.
        std::lock_guard<std::mutex> lock(outputMutex());
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
    }
    // Comes after the flush, so the fatal message is out before the process ends, and applies even
    // when there was no text to write.
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

QString describeCommandReport(const QByteArray &bytes)
{
    // Checked before the copy, which reads exactly CommandReport::Size bytes; anything beyond that
    // is ignored.
    if (bytes.size() < CommandReport::Size)
        return QStringLiteral("short report of %1 bytes").arg(bytes.size());
    CommandReport report;
    std::memcpy(report.bytes.data(), bytes.constData(), size_t(CommandReport::Size));
    // The address field means something different for each command: a guard value, a sector, a
    // page, an offset or an address. A new command needs its own case to be labelled properly;
    // until then it is shown by its code in hex.
    switch (report.code()) {
    case CmdEnableFUMode:
        return QStringLiteral("enableFUMode guard=%1 length=%2")
            .arg(hex32(report.address()))
            .arg(report.length());
    case CmdConfirmFUMode:
        return QStringLiteral("confirmFUMode guard=%1 length=%2")
            .arg(hex32(report.address()))
            .arg(report.length());
    case CmdWriteImageHeader:
        return imageHeaderText(report);
    case CmdEraseFlashSector:
        return QStringLiteral("eraseFlashSector sector=%1").arg(report.address());
    case CmdPgmFlashPage:
        return QStringLiteral("pgmFlashPage page=%1 length=%2").arg(report.address()).arg(report.length());
    case CmdWritePageData:
        return QStringLiteral("writePageData offset=%1 length=%2").arg(report.address()).arg(report.length());
    case CmdVerifyImageCrc:
        return QStringLiteral("verifyImageCrc address=%1 length=%2")
            .arg(hex32(report.address()))
            .arg(report.length());
    case CmdReadCurrentReport:
        return QStringLiteral("readCurrentReport");
    case CmdReadFlashStatus:
        return QStringLiteral("readFlashStatus");
    case CmdSetSerialNumber: {
        // The length comes from the report itself, so it is capped at the payload size to keep the
        // copy inside the report.
        const int length = qMin<int>(report.length(), CommandReport::PayloadSize);
        return QStringLiteral("setSerialNumber serial=")
            + printable(QByteArray(reinterpret_cast<const char *>(report.payload()), length));
    }
    default:
        break;
    }
    return QStringLiteral("command 0x%1 length=%2 address=%3")
        .arg(report.code(), 2, 16, QLatin1Char('0'))
        .arg(report.length())
        .arg(hex32(report.address()));
}

QString describeAnswerReport(const QByteArray &bytes)
{
    if (bytes.size() < CurrentReport::Size)
        return QStringLiteral("short report of %1 bytes").arg(bytes.size());
    CurrentReport report;
    std::memcpy(report.data(), bytes.constData(), size_t(CurrentReport::Size));
    QStringList fields;
    // The echo says which request the answer belongs to and only changes the first word; the
    // fields after it are printed for every answer.
    switch (report.echo()) {
    case EchoFUMode:
        fields << QStringLiteral("FU mode");
        break;
    case EchoFlashStatus:
        fields << QStringLiteral("flash status");
        break;
    case CmdReadCurrentReport:
        fields << QStringLiteral("status");
        break;
    default:
        fields << QStringLiteral("echo=0x%1").arg(report.echo(), 2, 16, QLatin1Char('0'));
        break;
    }
    const quint32 status = report.status();
    fields << ((status & StatusBusy) ? QStringLiteral("busy") : QStringLiteral("ready"));
    if (status & StatusSerialRejected)
        fields << QStringLiteral("serial-refused");
    // If any bit other than the two named ones is set, the whole status word is printed, including
    // those two.
    if (status & ~(StatusBusy | StatusSerialRejected))
        fields << QStringLiteral("status=") + hex32(status);
    fields << QStringLiteral("crc=") + hex32(report.crc());
    fields << QStringLiteral("cpu=") + versionText(report.fx3Major(), report.fx3Minor());
    fields << QStringLiteral("fpga=") + versionText(report.fpgaMajor(), report.fpgaMinor());
    fields << QStringLiteral("serial=") + printable(report.serialNumber());
    return fields.join(QLatin1Char(' '));
}

QStringList traceLines(const QString &category, const QString &message)
{
    // A report is one line by design and gets no category prefix; its arrow shows the direction
    // instead.
    if (category == QLatin1String(ReportTraceCategory))
        return {reportTraceLine(message)};
    // The old traces end in "\n\r" and some are nothing else.
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]+"));
    QString prefix = category;
    // Shortens a category such as "qpix.usb" to "usb: ". Qt's default category gets no prefix at
    // all.
    if (prefix.startsWith(QLatin1String("qpix.")))
        prefix.remove(0, 5);
    prefix = prefix == QLatin1String("default") ? QString() : prefix + QStringLiteral(": ");
    QStringList lines;
    for (const QString &part : message.split(lineBreaks, Qt::SkipEmptyParts)) {
        // A trace may quote what a device or the system said: a node, a holder's name.
        const QString text = displayText(part.trimmed());
        // Blank parts are dropped, so a message of nothing but line breaks gives an empty list and
        // traceHandler() writes nothing.
        if (!text.isEmpty())
            lines << prefix + text;
    }
    return lines;
}

void installTraceHandler(bool terminal)
{
    // Set before the handler is installed, because another thread may log as soon as it is.
    gTerminal = terminal;
    qInstallMessageHandler(traceHandler);
}
