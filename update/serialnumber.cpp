#include "serialnumber.h"

#include "commandreport.h"
#include "commands.h"
#include "currentreport.h"
#include "updatefpgathread.h"
#include "updatelog.h"
#include "winhid.h"

#include <QRegularExpression>

namespace {

constexpr quint8 ReportId = 0;
constexpr int CompleteWrite = CommandReport::Size + 1;

static_assert(MaxSerialNumberLength <= CommandReport::PayloadSize, "the serial number must fit one report");

} // namespace

bool serialNumberEntryAccepted(const QString &entry)
{
    // The pattern is anchored at both ends, so K1234567 passes while k1234567, K123456 and
    // K12345678 do not.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(K)[0-9][0-9][0-9][0-9][0-9][0-9][0-9]")));
    return pattern.match(entry).hasMatch();
}

bool serialNumberValid(const QString &field)
{
    return field.size() == MaxSerialNumberLength && field.startsWith(QLatin1String("00"))
        && serialNumberEntryAccepted(field.mid(2));
}

QByteArray serialNumberToStore(const QString &entry)
{
    // K1234567 becomes 00K1234567, exactly MaxSerialNumberLength characters.
    return QByteArrayLiteral("00") + entry.toLatin1();
}

SerialNumberResult writeSerialNumber(const QByteArray &serial, DeviceChannel channel)
{
    const int length = serial.size();
    // Only the length is checked here, so the form of the entry has to be checked before the call.
    if (length > MaxSerialNumberLength) {
        qCDebug(lcUpdate, "Invalid serial number length, expected <=10 alpha numeric chars\n");
        return SerialNumberResult::TooLong;
    }

    // Our request and its answer must not interleave with a discovery's or an update's reports.
    auto lock = channel.device->exclusive();
    const CommandReport report(CmdSetSerialNumber, quint16(length), 0, serial.constData(), length);
    if (channel.device->write(ReportId, report.data(), quint8(CommandReport::PayloadOffset + length))
        != CompleteWrite) {
        qCDebug(lcUpdate, "ProgramSerialNumber writeCmd failed\n");
        // A device that is closed after the failed write is told apart from one still open that
        // did not take the whole report.
        return channel.device->isOpen() ? SerialNumberResult::NotSent : SerialNumberResult::NoDevice;
    }
    if (readCurrentReport(channel, ReportReadBudget) != 0) {
        qCDebug(lcUpdate, "ProgramSerialNumber read report failed\n");
        return SerialNumberResult::NoAnswer;
    }
    if (channel.report->status() & StatusSerialRejected) {
        qCDebug(lcUpdate, "Device reported failure to set serial number\n");
        return SerialNumberResult::Refused;
    }
    return SerialNumberResult::Stored;
}

int UpdateFPGAThread::setSerialNumber(const QByteArray &serial, SerialNumberResult *outcome)
{
    const SerialNumberResult result = writeSerialNumber(serial, mChannel);
    if (outcome)
        *outcome = result;
    return result == SerialNumberResult::Stored ? 0 : -1;
}
