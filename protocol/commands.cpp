#include "commands.h"

#include "commandreport.h"
#include "currentreport.h"
#include "protocollog.h"
#include "qpixguards.h"
#include "winhid.h"

#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

constexpr quint8 ReportId = 0;
constexpr int FullReport = CommandReport::Size;
constexpr int CompleteWrite = CommandReport::Size + 1;
constexpr int HeaderPagePauseMs = 3;

// Guard strings travel with their terminating zero byte, which the length field counts.
constexpr int FuGuardLength = sizeof(QPIX_FU_GUARD_STRING);
constexpr int EraseGuardLength = sizeof(QPIX_ERASE_GUARD_STRING);
static_assert(FuGuardLength == 17, "the FU-mode guard string must be 16 characters");
static_assert(EraseGuardLength == 11, "the erase guard string must be 10 characters");

int send(const CommandReport &report, int length = FullReport)
{
    return hidDevice.write(ReportId, report.data(), quint8(length));
}

int sendRequest(quint8 code)
{
    return send(CommandReport(code, 0, 0));
}

CommandReport fuModeReport(quint8 code)
{
    return CommandReport(code, FuGuardLength, QPIX_FU_GUARD_NUMBER, QPIX_FU_GUARD_STRING, FuGuardLength);
}

enum class PollKind { FUStatus, FlashStatus, Ready };

bool passes(PollKind kind)
{
    switch (kind) {
    case PollKind::FUStatus:
        return currentReport.echo() == EchoFUMode && currentReport.status() == 0;
    case PollKind::FlashStatus:
        return currentReport.echo() == EchoFlashStatus && !(currentReport.status() & StatusBusy);
    case PollKind::Ready:
        return !(currentReport.status() & StatusBusy);
    }
    return false;
}

// At most budget - 1 polls; a read that brings no report costs one unit of the budget as well, so a device
// that is gone ends the wait at once and a silent one after a few expired reads.
int poll(PollKind kind, int budget, const char *trace)
{
    const quint8 code = kind == PollKind::FlashStatus ? CmdReadFlashStatus : CmdReadCurrentReport;
    ReadBudget reads;
    int left = budget - 1;
    while (left > 0 && !reads.silent()) {
        sendRequest(code);
        --left;
        int n = reads.read();
        // A stale status proves nothing about this request, so a missing answer fails the poll.
        while (n != FullReport && kind != PollKind::Ready && left > 0 && !reads.silent()) {
            --left;
            n = reads.read();
        }
        if (n == FullReport && passes(kind))
            return 0;
    }
    qCDebug(lcProtocol, "%s", trace);
    return -1;
}

} // namespace

int ReadBudget::read()
{
    const int n = hidDevice.read(ReportId, currentReport.data(), CurrentReport::Size);
    if (n == 0)
        ++mExpired;
    return n;
}

int sendCurrentReportRequest()
{
    auto lock = hidDevice.exclusive();
    return sendRequest(CmdReadCurrentReport);
}

int readFUStatus(int budget)
{
    auto lock = hidDevice.exclusive();
    return poll(PollKind::FUStatus, budget, "readFUStatus timed out:-(\n\r");
}

int readFlashStatus(int budget)
{
    auto lock = hidDevice.exclusive();
    return poll(PollKind::FlashStatus, budget, "readFlashStatus timed out:-(\n\r");
}

int readyWait(int budget)
{
    auto lock = hidDevice.exclusive();
    return poll(PollKind::Ready, budget, "readyWait timed out:-(\n\r");
}

int readCurrentReport(int budget)
{
    auto lock = hidDevice.exclusive();
    sendRequest(CmdReadCurrentReport);
    ReadBudget reads;
    for (int i = 0; i < budget && !reads.silent(); ++i) {
        if (reads.read() == FullReport)
            return 0;
    }
    qCDebug(lcProtocol, "readCurrentReport timed out\n\r");
    return -1;
}

int enterFUMode()
{
    auto lock = hidDevice.exclusive();
    const int guardReportLength = CommandReport::PayloadOffset + FuGuardLength;
    if (send(fuModeReport(CmdEnableFUMode), guardReportLength) <= 0)
        return -1;
    if (readFUStatus(StatusPollBudget) != 0) {
        qCDebug(lcProtocol, "FU mode enable timed out\n\r");
        return -1;
    }
    send(fuModeReport(CmdConfirmFUMode), guardReportLength);
    return 0;
}

void eraseFlashSector(uint32_t sector)
{
    auto lock = hidDevice.exclusive();
    const CommandReport erase(
        CmdEraseFlashSector, EraseGuardLength, sector, QPIX_ERASE_GUARD_STRING, EraseGuardLength);
    send(erase, CommandReport::PayloadOffset + EraseGuardLength);
    if (readFlashStatus(StatusPollBudget) != 0)
        qCDebug(lcProtocol, "Flash timed out\n\r");
}

int writePageData(const quint8 *data, int count, uint32_t &runningCrc)
{
    auto lock = hidDevice.exclusive();
    for (int offset = 0; offset < count; offset += CommandReport::PayloadSize) {
        const int chunk = std::min(CommandReport::PayloadSize, count - offset);
        const CommandReport report(CmdWritePageData, quint16(chunk), quint32(offset), data + offset, chunk);
        runningCrc = crc32Update(runningCrc, data + offset, size_t(chunk));
        if (send(report) != CompleteWrite)
            return -1;
    }
    return 0;
}

int pgmFlashPage(uint32_t page, int count)
{
    auto lock = hidDevice.exclusive();
    if (readyWait(StatusPollBudget) != 0) {
        qCDebug(lcProtocol, "pgmFlashPage() timed out\n\r");
        return -1;
    }
    const CommandReport program(CmdPgmFlashPage, quint16(count), page & 0xFFFFu);
    return send(program) == CompleteWrite ? 0 : -1;
}

int writeImageHeader(uint32_t flashAddress, const quint8 *header, int headerSize, bool program)
{
    if (flashAddress % PageSize != 0)
        return -1;
    {
        auto lock = hidDevice.exclusive();
        send(CommandReport(CmdWriteImageHeader, quint16(headerSize), 0, header, headerSize));
        if (!program)
            return 1;
        if (pgmFlashPage(flashAddress / PageSize, headerSize) != 0)
            return 0;
    }
    QThread::msleep(HeaderPagePauseMs);
    return 1;
}

void verifyImageCrc(uint32_t flashAddress, uint32_t imageLength)
{
    auto lock = hidDevice.exclusive();
    send(CommandReport(CmdVerifyImageCrc, quint16(imageLength & 0xFFFFu), flashAddress));
}
