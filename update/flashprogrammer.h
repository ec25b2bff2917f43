#pragma once

#include "commands.h"
#include "imageheader.h"
#include "updatefailure.h"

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

    // Tests of the workflow around the pages leave the pauses out; the device model does not need them and
    // the product never calls this.
    static void setPagePausesForTests(bool paused);

    // The results that decide a phase: header step (h), page programming (p), and why it failed if it did.
    // A phase succeeds only when the device has confirmed its last page and taken the verification request.
    struct Outcome
    {
        int header = 0;
        int pages = 0;
        UpdateFailure failure = UpdateFailure::None;
        bool succeeded() const { return header == 1 && pages == 1 && failure == UpdateFailure::None; }
    };

    explicit FlashProgrammer(ProgressCallback progress = {}, StopCheck stopRequested = {});

    // The device the sequence goes to; the process's own unless set.
    void setChannel(DeviceChannel channel) { mChannel = channel; }
    void setLegacyErase(bool legacy) { mLegacyErase = legacy; }
    bool legacyErase() const { return mLegacyErase; }

    // The erase block numbers eraseImageArea sends, in order, and the size of one block in bytes.
    static std::vector<uint32_t> eraseBlocks(uint32_t flashAddress, uint32_t length, bool legacy);
    static uint32_t eraseUnit(uint32_t flashAddress, bool legacy);
    // Stops at the first erase after which the device stopped answering and returns that wait's result; an
    // erase that stays busy is passed over (the next ready wait decides).
    WaitResult eraseImageArea(const ImageHeaderRecord &header);

    // 1 all pages programmed and the last one confirmed by a ready wait; 0 a page failed, the confirmation
    // failed or a stop was requested; -1 address not page-aligned. runningCrc, when given, receives the CRC
    // of the bytes sent; result, when given, why a failed run ended.
    int programImage(uint32_t flashAddress, const uint8_t *data, uint32_t length,
        uint32_t *runningCrc = nullptr, WaitResult *result = nullptr);

    // The whole sequence for the header's image kind. The header goes out with the CRC staging computed:
    // the image's own, never one of what was sent.
    Outcome flash(const ImageHeaderRecord &header, const uint8_t *image);

    bool stopRequested() const { return mStopRequested && mStopRequested(); }

private:
    // Returns no sooner than ms milliseconds after start.
    static void pauseAfter(std::chrono::steady_clock::time_point start, int ms);

    void report(float progress);
    // Writes one page's data and programs it; false with why when either failed.
    bool programPage(uint32_t page, const uint8_t *data, int count, uint32_t *runningCrc, WaitResult *why);

    ProgressCallback mProgress;
    StopCheck mStopRequested;
    DeviceChannel mChannel = processChannel();
    bool mLegacyErase = false;
};
