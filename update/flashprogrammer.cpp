#include "flashprogrammer.h"

#include "commands.h"
#include "updatelog.h"

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t SmallBlockSize = 64 * 1024;
constexpr uint32_t LargeBlockSize = 256 * 1024;
constexpr double FullScale = 100.0;

uint32_t blocksFor(uint32_t length, uint32_t blockSize)
{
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
        const uint32_t last = first + length / SmallBlockSize + 1;
        for (uint32_t block = first; block <= last; ++block)
            blocks.push_back(block);
        return blocks;
    }
    const uint32_t blockSize = flashAddress % LargeBlockSize == 0 ? LargeBlockSize : SmallBlockSize;
    const uint32_t first = flashAddress / blockSize;
    const uint32_t count = blocksFor(length, blockSize);
    for (uint32_t i = 0; i < count; ++i)
        blocks.push_back(first + i);
    return blocks;
}

void FlashProgrammer::eraseImageArea(const ImageHeaderRecord &header)
{
    if (mLegacyErase)
        qCDebug(lcUpdate, "\n\r");
    for (uint32_t block : eraseBlocks(header.flashAddress, header.length, mLegacyErase)) {
        if (stopRequested())
            return;
        eraseFlashSector(block);
    }
}

int FlashProgrammer::programImage(
    uint32_t flashAddress, const uint8_t *data, uint32_t length, uint32_t &runningCrc)
{
    if (flashAddress % PageSize != 0)
        return -1;
    runningCrc = 0;
    uint32_t page = flashAddress / PageSize;
    const uint32_t fullPages = length / PageSize;
    const uint32_t rest = length % PageSize;
    // Single precision on purpose: the values the window has always shown come from this arithmetic.
    const float step = float(FullScale / double(fullPages + 1));
    float progress = 0.0f;

    for (uint32_t i = 0; i < fullPages; ++i, data += PageSize) {
        if (stopRequested())
            return 0;
        if (writePageData(data, int(PageSize), runningCrc) != 0 || pgmFlashPage(page, int(PageSize)) != 0)
            return 0;
        const Clock::time_point programmed = Clock::now();
        ++page;
        report(progress);
        progress = progress + step;
        pauseAfter(programmed, FullPagePauseMs);
    }
    if (rest == 0)
        return 1;
    if (stopRequested())
        return 0;
    if (writePageData(data, int(rest), runningCrc) != 0 || pgmFlashPage(page, int(rest)) != 0)
        return 0;
    const Clock::time_point programmed = Clock::now();
    report(progress);
    pauseAfter(programmed, PartialPagePauseMs);
    return 1;
}

FlashProgrammer::Outcome FlashProgrammer::flash(ImageHeaderRecord &header, const uint8_t *image)
{
    Outcome outcome;
    const bool fpga = header.kind == ImageKindFpga;
    eraseImageArea(header);
    if (stopRequested())
        return outcome;
    // The CPU header only travels with the image; the FPGA header gets a flash page of its own.
    const auto headerBytes = header.bytes();
    outcome.header = writeImageHeader(header.flashAddress, headerBytes.data(), ImageHeaderRecord::Size, fpga);
    if (stopRequested())
        return outcome;
    const uint32_t firstPageAddress = fpga ? header.flashAddress + PageSize : header.flashAddress;
    outcome.pages = programImage(firstPageAddress, image, header.length, header.crc);
    if (stopRequested())
        return outcome;
    verifyImageCrc(header.flashAddress + PageSize, header.length);
    return outcome;
}

void FlashProgrammer::report(float progress)
{
    if (mProgress)
        mProgress(int(progress));
}

void FlashProgrammer::pauseAfter(Clock::time_point start, int ms)
{
    // Counted from the page program, so the time spent reporting progress is part of the pause.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
}
