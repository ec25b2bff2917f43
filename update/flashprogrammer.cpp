/*
 * Sends a staged image to the device as a fixed sequence of flash commands. flash runs it: erase
 * the blocks, write the header, program the pages, then request the CRC check. The steps report
 * how a wait ended as a WaitResult, which flash turns into an UpdateFailure, ending early once the
 * device stopped answering or a stop was requested. The channel and the legacy flag must be set
 * before flash is called.
 */
#include "flashprogrammer.h"

#include "commands.h"
#include "pacing.h"
#include "updatelog.h"
#include "winhid.h"

#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t SmallBlockSize = 64 * 1024;
constexpr uint32_t LargeBlockSize = 256 * 1024;
constexpr double FullScale = 100.0;

std::atomic<bool> gPagePauses {true};

uint32_t blocksFor(uint32_t length, uint32_t blockSize)
{
    // Rounds up without adding to length first, which could overflow: 65537 bytes in 64 KiB blocks
    // give 2, and 0 bytes give 0.
    return length / blockSize + (length % blockSize != 0 ? 1 : 0);
}

} // namespace

FlashProgrammer::FlashProgrammer(ProgressCallback progress, StopCheck stopRequested)
    : mProgress(std::move(progress))
    , mStopRequested(std::move(stopRequested))
{ }

std::vector<uint32_t> FlashProgrammer::eraseBlocks(uint32_t flashAddress, uint32_t length, bool legacy)
{
    std::vector<uint32_t> blocks;
    if (legacy) {
        // Old CPU firmware gets one 64 KiB block more than the image covers.
        const uint32_t first = flashAddress / SmallBlockSize;
        // The loop below includes last, so 100000 bytes at 0x60000 give blocks 6, 7 and 8, and
        // even a length of 0 gives two blocks.
        const uint32_t last = first + length / SmallBlockSize + 1;
        for (uint32_t block = first; block <= last; ++block)
            blocks.push_back(block);
        return blocks;
    }
    // Block numbers count in units of blockSize, so 300000 bytes are blocks 0 and 1 of 256 KiB at
    // address 0, but blocks 6 to 10 of 64 KiB at 0x60000.
    const uint32_t blockSize = eraseUnit(flashAddress, legacy);
    const uint32_t first = flashAddress / blockSize;
    const uint32_t count = blocksFor(length, blockSize);
    for (uint32_t i = 0; i < count; ++i)
        blocks.push_back(first + i);
    return blocks;
}

uint32_t FlashProgrammer::eraseUnit(uint32_t flashAddress, bool legacy)
{
    // Large blocks need a start on a 256 KiB boundary; 0x60000 lies halfway between two, so the
    // FPGA area gets small ones under either plan.
    return !legacy && flashAddress % LargeBlockSize == 0 ? LargeBlockSize : SmallBlockSize;
}

WaitResult FlashProgrammer::eraseImageArea(const ImageHeaderRecord &header)
{
    if (mLegacyErase)
        qCDebug(lcUpdate, "\n\r");
    WaitResult last = WaitResult::Passed;
    for (uint32_t block : eraseBlocks(header.flashAddress, header.length, mLegacyErase)) {
        // A stop is returned as Lost too; flash tells the two apart by asking stopRequested
        // itself.
        if (stopRequested())
            return WaitResult::Lost;
        last = eraseFlashSector(mChannel, block);
        if (deviceStopped(last))
            return last;
    }
    return last;
}

int FlashProgrammer::programImage(
    uint32_t flashAddress, const uint8_t *data, uint32_t length, uint32_t *runningCrc, WaitResult *result)
{
    const auto failed = [result](WaitResult why) {
        if (result)
            *result = why;
        return 0;
    };
    // Returns before runningCrc or result is touched, so neither holds an answer after -1.
    if (flashAddress % PageSize != 0)
        return -1;
    if (runningCrc)
        *runningCrc = 0;
    uint32_t page = flashAddress / PageSize;
    const uint32_t fullPages = length / PageSize;
    const uint32_t rest = length % PageSize;
    // Single precision on purpose: the values the window has always shown come from this arithmetic.
    const float step = float(FullScale / double(fullPages + 1));
    // Each page reports the value from before its own step: 3 full pages and a remainder make step
    // 25 and report 0, 25, 50 and 75, so 100 is not reported from here.
    float progress = 0.0f;

    WaitResult why = WaitResult::Passed;
    for (uint32_t i = 0; i < fullPages; ++i, data += PageSize) {
        if (stopRequested())
            return failed(WaitResult::Lost);
        if (!programPage(page, data, int(PageSize), runningCrc, &why))
            return failed(why);
        const Clock::time_point programmed = Clock::now();
        ++page;
        report(progress);
        progress = progress + step;
        pauseAfter(programmed, FullPagePauseMs);
    }
    if (rest != 0) {
        if (stopRequested())
            return failed(WaitResult::Lost);
        // The loop has moved data and page past the full pages, so both already stand at the
        // remainder.
        if (!programPage(page, data, int(rest), runningCrc, &why))
            return failed(why);
        const Clock::time_point programmed = Clock::now();
        report(progress);
        pauseAfter(programmed, PartialPagePauseMs);
    }
    // Only a device that reports itself ready after the last page has programmed it.
    if (length != 0 && readyWait(mChannel, StatusPollBudget, &why) != 0)
        return failed(why);
    return 1;
}

bool FlashProgrammer::programPage(
    uint32_t page, const uint8_t *data, int count, uint32_t *runningCrc, WaitResult *why)
{
    // A page's data and its program step are one exchange, under one lock.
    const auto exchange = mChannel.device->exclusive();
    // writePageData hands back no wait result, so its failure is passed on as Lost.
    if (writePageData(mChannel, data, count, runningCrc) != 0) {
        *why = WaitResult::Lost;
        return false;
    }
    return pgmFlashPage(mChannel, page, count, why) == 0;
}

FlashProgrammer::Outcome FlashProgrammer::flash(const ImageHeaderRecord &header, const uint8_t *image)
{
    Outcome outcome;
    const auto failed = [this, &outcome](UpdateFailure cause) {
        // A stop surfaces as Lost in the steps, so it is asked for first and wins over the cause.
        outcome.failure = stopRequested() ? UpdateFailure::Stopped : cause;
        return outcome;
    };
    const bool fpga = header.kind == ImageKindFpga;
    WaitResult why = eraseImageArea(header);
    // A device that stopped answering gets nothing more: no header, no page over flash that was not erased.
    if (stopRequested() || deviceStopped(why))
        return failed(failureOf(why, UpdateFailure::PageRefused));
    // The CPU header only travels with the image; the FPGA header gets a flash page of its own.
    const auto headerBytes = header.bytes();
    outcome.header = writeImageHeader(
        mChannel, header.flashAddress, headerBytes.data(), ImageHeaderRecord::Size, fpga, &why);
    if (stopRequested() || deviceStopped(why))
        return failed(failureOf(why, UpdateFailure::PageRefused));
    // A refused header does not end the run while the device still answers: the pages go out all
    // the same, and this cause is kept for the end.
    UpdateFailure headerFailure
        = outcome.header != 0 ? UpdateFailure::None : failureOf(why, UpdateFailure::PageRefused);
    // The header page must be programmed before the image is written behind it.
    if (fpga && outcome.header != 0 && readyWait(mChannel, StatusPollBudget, &why) != 0) {
        outcome.header = 0;
        headerFailure = failureOf(why, UpdateFailure::PageRefused);
        if (stopRequested() || deviceStopped(why))
            return failed(headerFailure);
    }
    const uint32_t firstPageAddress = fpga ? header.flashAddress + PageSize : header.flashAddress;
    outcome.pages = programImage(firstPageAddress, image, header.length, nullptr, &why);
    // Failed pages end the run here only if the device stopped answering; otherwise the
    // verification request still follows.
    if (stopRequested() || (outcome.pages == 0 && deviceStopped(why)))
        return failed(failureOf(why, UpdateFailure::PageRefused));
    if (verifyImageCrc(mChannel, header.flashAddress + PageSize, header.length) != 0)
        return failed(UpdateFailure::DeviceLost);
    // A page failure takes precedence over a header failure, as the outcome holds one cause.
    if (outcome.pages == 0)
        outcome.failure = failureOf(why, UpdateFailure::PageRefused);
    else if (outcome.header == 0)
        outcome.failure = headerFailure;
    return outcome;
}

void FlashProgrammer::report(float progress)
{
    // The callback is optional, and the fraction is cut off: 33.3 is reported as 33.
    if (mProgress)
        mProgress(int(progress));
}

void FlashProgrammer::setPagePausesForTests(bool paused)
{
    gPagePauses = paused;
}

void FlashProgrammer::pauseAfter(Clock::time_point start, int ms)
{
    if (!gPagePauses)
        return;
    // Counted from the page program, so the time spent reporting progress is part of the pause.
    pauseUntil(start + std::chrono::milliseconds(ms));
}
