#pragma once

#include "imageheader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// Turns a staged image into flash commands: erase, header, pages, verification request. Knows nothing of
// threads or windows; progress and stopping reach it through the two callbacks.
class FlashProgrammer
{
public:
    using ProgressCallback = std::function<void(int progress)>;
    using StopCheck = std::function<bool()>;

    static constexpr int FullPagePauseMs = 2;
    static constexpr int PartialPagePauseMs = 15;

    // The results that decide a phase: header step (h) and page programming (p).
    struct Outcome
    {
        int header = 0;
        int pages = 0;
        bool succeeded() const { return header != 0 && pages != 0; }
    };

    explicit FlashProgrammer(ProgressCallback progress = {}, StopCheck stopRequested = {});

    void setLegacyErase(bool legacy) { mLegacyErase = legacy; }
    bool legacyErase() const { return mLegacyErase; }

    // The erase block numbers eraseImageArea sends, in order.
    static std::vector<uint32_t> eraseBlocks(uint32_t flashAddress, uint32_t length, bool legacy);
    void eraseImageArea(const ImageHeaderRecord &header);

    // 1 all pages programmed; 0 a page failed or a stop was requested; -1 address not page-aligned.
    int programImage(uint32_t flashAddress, const uint8_t *data, uint32_t length, uint32_t &runningCrc);

    // The whole sequence for the header's image kind; the header's crc field is rewritten by the pages.
    Outcome flash(ImageHeaderRecord &header, const uint8_t *image);

    bool stopRequested() const { return mStopRequested && mStopRequested(); }

private:
    // Returns no sooner than ms milliseconds after start.
    static void pauseAfter(std::chrono::steady_clock::time_point start, int ms);

    void report(float progress);

    ProgressCallback mProgress;
    StopCheck mStopRequested;
    bool mLegacyErase = false;
};
