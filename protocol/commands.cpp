/*
 * Carries out the flash protocol's exchanges: a command report is written, and where an answer
 * matters, status reports are read into the channel's buffer until one satisfies the awaited
 * condition. The waits share one polling loop, which limits both the number of polls and the
 * number of expired reads. Procedures take the device lock and then call others that take it
 * again, so that lock has to be re-entrant within a thread. FU mode is enabled, awaited and then
 * confirmed, in that order; a page program first waits for the device to be ready.
 */
#include "commands.h"

#include "commandreport.h"
#include "currentreport.h"
#include "devicechannel.h"
#include "pacing.h"
#include "protocollog.h"
#include "qpixguards.h"
#include "winhid.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr quint8 ReportId = 0;
constexpr int FullReport = CommandReport::Size;
// A complete write counts the report ID byte too: 64 + 1 = 65. The confirm and erase reports pass
// a shorter length and are still held to this count.
constexpr int CompleteWrite = CommandReport::Size + 1;
constexpr int HeaderPagePauseMs = 3;
// Atomic because the limit can be changed while other threads are polling; it guards no other
// data, so relaxed access is enough.
std::atomic<int> expiredReads {MaxExpiredReads};

// Guard strings travel with their terminating zero byte, which the length field counts.
constexpr int FuGuardLength = sizeof(QPIX_FU_GUARD_STRING);
constexpr int EraseGuardLength = sizeof(QPIX_ERASE_GUARD_STRING);
static_assert(FuGuardLength == 17, "the FU-mode guard string must be 16 characters");
static_assert(EraseGuardLength == 11, "the erase guard string must be 10 characters");

int send(DeviceChannel channel, const CommandReport &report, int length = FullReport)
{
    return channel.device->write(ReportId, report.data(), quint8(length));
}

int sendRequest(DeviceChannel channel, quint8 code)
{
    return send(channel, CommandReport(code, 0, 0));
}

CommandReport fuModeReport(quint8 code)
{
    return CommandReport(code, FuGuardLength, QPIX_FU_GUARD_NUMBER, QPIX_FU_GUARD_STRING, FuGuardLength);
}

enum class PollKind { FUStatus, FlashStatus, Ready };

// FUStatus needs a matching echo and a status of exactly 0, while FlashStatus needs its echo and
// only the busy bit clear. Ready ignores the echo, so a report left from an earlier request can
// satisfy it.
bool passes(PollKind kind, const CurrentReport &report)
{
    switch (kind) {
    case PollKind::FUStatus:
        return report.echo() == EchoFUMode && report.status() == 0;
    case PollKind::FlashStatus:
        return report.echo() == EchoFlashStatus && !(report.status() & StatusBusy);
    case PollKind::Ready:
        return !(report.status() & StatusBusy);
    }
    return false;
}

void setResult(WaitResult *result, WaitResult value)
{
    if (result)
        *result = value;
}

// At most budget - 1 polls. A failed write or read ends the wait at once, and a few expired reads end it as
// silent: only a device that keeps answering is polled for the whole budget.
WaitResult poll(DeviceChannel channel, PollKind kind, int budget, const char *trace)
{
    const quint8 code = kind == PollKind::FlashStatus ? CmdReadFlashStatus : CmdReadCurrentReport;
    ReadBudget reads(channel);
    bool answered = false;
    // Requests and repeated reads draw on the same count. A budget of 1000 gives 999, and a budget
    // of 1 or less sends nothing and ends as NoAnswer.
    int left = budget - 1;
    while (left > 0) {
        if (sendRequest(channel, code) != CompleteWrite) {
            qCDebug(lcProtocol, "%s", trace);
            return WaitResult::Lost;
        }
        --left;
        int n = reads.read();
        // A stale status proves nothing about this request, so a missing answer fails the poll.
        while (n >= 0 && n != FullReport && kind != PollKind::Ready && left > 0 && !reads.silent()) {
            // Reading again without a new request waits for the answer still owed. Ready skips
            // this loop and sends a fresh request instead.
            --left;
            n = reads.read();
        }
        // Failure is tested before silence, so a read error after several expired reads is still
        // reported as Lost.
        if (reads.failed() || reads.silent()) {
            qCDebug(lcProtocol, "%s", trace);
            return reads.failed() ? WaitResult::Lost : WaitResult::NoAnswer;
        }
        // A short report is neither expired nor failed; it proves no status, so the loop goes on.
        if (n == FullReport) {
            answered = true;
            if (passes(kind, *channel.report))
                return WaitResult::Passed;
        }
    }
    qCDebug(lcProtocol, "%s", trace);
    // One full answer anywhere in the wait is enough for NotMet, which tells the caller the device
    // may be waited on again.
    return answered ? WaitResult::NotMet : WaitResult::NoAnswer;
}

int finish(WaitResult value, WaitResult *result)
{
    setResult(result, value);
    return value == WaitResult::Passed ? 0 : -1;
}

} // namespace

void setExpiredReadLimit(int reads)
{
    // A limit of 0 would make a new ReadBudget silent before its first read, hence the minimum of
    // 1.
    expiredReads.store(std::max(reads, 1), std::memory_order_relaxed);
}

int expiredReadLimit()
{
    return expiredReads.load(std::memory_order_relaxed);
}

DeviceChannel processChannel()
{
    return {&hidDevice, &currentReport};
}

ReadBudget::ReadBudget(DeviceChannel channel)
    : mChannel(channel)
{ }

int ReadBudget::read()
{
    // The read overwrites the channel's shared report, so a caller must use its contents before
    // the next read.
    const int n = mChannel.device->read(ReportId, mChannel.report->data(), CurrentReport::Size);
    // Expired reads add up over the life of the object and a good read does not reset them; a
    // failure also sticks.
    if (n == 0)
        ++mExpired;
    else if (n < 0)
        mFailed = true;
    return n;
}

int readFUStatus(DeviceChannel channel, int budget, WaitResult *result)
{
    auto lock = channel.device->exclusive();
    return finish(poll(channel, PollKind::FUStatus, budget, "readFUStatus timed out:-(\n\r"), result);
}

int readFlashStatus(DeviceChannel channel, int budget, WaitResult *result)
{
    auto lock = channel.device->exclusive();
    return finish(poll(channel, PollKind::FlashStatus, budget, "readFlashStatus timed out:-(\n\r"), result);
}

int readyWait(DeviceChannel channel, int budget, WaitResult *result)
{
    auto lock = channel.device->exclusive();
    return finish(poll(channel, PollKind::Ready, budget, "readyWait timed out:-(\n\r"), result);
}

int readCurrentReport(DeviceChannel channel, int budget)
{
    auto lock = channel.device->exclusive();
    sendRequest(channel, CmdReadCurrentReport);
    ReadBudget reads(channel);
    // Any full report ends the wait, whatever its echo or status. Read errors use up the budget
    // but do not count as silence.
    for (int i = 0; i < budget && !reads.silent(); ++i) {
        if (reads.read() == FullReport)
            return 0;
    }
    qCDebug(lcProtocol, "readCurrentReport timed out\n\r");
    return -1;
}

int enterFUMode(DeviceChannel channel, WaitResult *result)
{
    auto lock = channel.device->exclusive();
    // Header and guard make 8 + 17 = 25 bytes, zero terminator included.
    const int guardReportLength = CommandReport::PayloadOffset + FuGuardLength;
    if (send(channel, fuModeReport(CmdEnableFUMode), guardReportLength) <= 0)
        return finish(WaitResult::Lost, result);
    WaitResult status = WaitResult::Passed;
    // The confirmation goes out only after the device has reported FU mode, and the poll's own
    // reason is passed on if it has not.
    if (readFUStatus(channel, StatusPollBudget, &status) != 0) {
        qCDebug(lcProtocol, "FU mode enable timed out\n\r");
        return finish(status, result);
    }
    // An unconfirmed FU mode is no FU mode to erase in.
    if (send(channel, fuModeReport(CmdConfirmFUMode), guardReportLength) != CompleteWrite)
        return finish(WaitResult::Lost, result);
    return finish(WaitResult::Passed, result);
}

WaitResult eraseFlashSector(DeviceChannel channel, uint32_t sector)
{
    auto lock = channel.device->exclusive();
    const CommandReport erase(
        CmdEraseFlashSector, EraseGuardLength, sector, QPIX_ERASE_GUARD_STRING, EraseGuardLength);
    // Starting from Lost covers a failed write, after which no status is polled.
    WaitResult status = WaitResult::Lost;
    if (send(channel, erase, CommandReport::PayloadOffset + EraseGuardLength) == CompleteWrite)
        readFlashStatus(channel, StatusPollBudget, &status);
    if (status != WaitResult::Passed)
        qCDebug(lcProtocol, "Flash timed out\n\r");
    return status;
}

// Splits the data into payload-sized chunks that carry their offset within the page. For 256 bytes
// the offsets are 0, 56, 112, 168 and 224, the last chunk holding 32 bytes. A count of 0 sends
// nothing and succeeds.
int writePageData(DeviceChannel channel, const quint8 *data, int count, uint32_t *runningCrc)
{
    auto lock = channel.device->exclusive();
    for (int offset = 0; offset < count; offset += CommandReport::PayloadSize) {
        const int chunk = std::min(CommandReport::PayloadSize, count - offset);
        const CommandReport report(CmdWritePageData, quint16(chunk), quint32(offset), data + offset, chunk);
        // The CRC takes in the chunk before it is sent, so after a return of -1 it covers a chunk
        // that was not written completely.
        if (runningCrc)
            *runningCrc = crc32Update(*runningCrc, data + offset, size_t(chunk));
        if (send(channel, report) != CompleteWrite)
            return -1;
    }
    return 0;
}

// Passed means the program request was written, not that the flash has finished. The wait comes
// before the request, so the next ready wait covers this page's programming.
int pgmFlashPage(DeviceChannel channel, uint32_t page, int count, WaitResult *result)
{
    auto lock = channel.device->exclusive();
    WaitResult ready = WaitResult::Passed;
    if (readyWait(channel, StatusPollBudget, &ready) != 0) {
        qCDebug(lcProtocol, "pgmFlashPage() timed out\n\r");
        return finish(ready, result);
    }
    const CommandReport program(CmdPgmFlashPage, quint16(count), page & 0xFFFFu);
    return finish(send(channel, program) == CompleteWrite ? WaitResult::Passed : WaitResult::Lost, result);
}

int writeImageHeader(DeviceChannel channel, uint32_t flashAddress, const quint8 *header, int headerSize,
    bool program, WaitResult *result)
{
    // This early return leaves the caller's result untouched, unlike the other ways out.
    if (flashAddress % PageSize != 0)
        return -1;
    {
        auto lock = channel.device->exclusive();
        if (send(channel, CommandReport(CmdWriteImageHeader, quint16(headerSize), 0, header, headerSize))
            != CompleteWrite) {
            setResult(result, WaitResult::Lost);
            return 0;
        }
        setResult(result, WaitResult::Passed);
        if (!program)
            return 1;
        // The device takes a page number, not an address: 0x1200 / 256 is page 18. Alignment was
        // checked above, so the division drops nothing.
        if (pgmFlashPage(channel, flashAddress / PageSize, headerSize, result) != 0)
            return 0;
    }
    // The inner block has ended, so this call no longer holds its lock during the pause.
    pauseUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(HeaderPagePauseMs));
    return 1;
}

// Success says only that the request went out; the device's verdict has to be read separately.
int verifyImageCrc(DeviceChannel channel, uint32_t flashAddress, uint32_t imageLength)
{
    auto lock = channel.device->exclusive();
    return send(channel, CommandReport(CmdVerifyImageCrc, quint16(imageLength & 0xFFFFu), flashAddress))
            == CompleteWrite
        ? 0
        : -1;
}
