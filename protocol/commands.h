#pragma once

#include "crc32.h"
#include "devicechannel.h"

#include <QByteArray>

#include <cstdint>

// One exchange or one wait each, on the channel given (processChannel() for the process's own). They hold
// the device's lock for their whole length, so reports of two threads never interleave. 0 is success, -1
// failure, unless stated.

constexpr uint32_t PageSize = 256;
constexpr int StatusPollBudget = 1000;
constexpr int ReportReadBudget = 100;
// Expired (timed-out) reads one procedure tolerates before it judges the device silent.
constexpr int MaxExpiredReads = 8;
// Tests lower the limit to keep a silent device's waits short; at least 1.
void setExpiredReadLimit(int reads);
int expiredReadLimit();

// How a wait or an exchange ended. Only a device that keeps answering may be waited on again: one that
// stopped answering, or whose reports cannot be written, gets no further command.
enum class WaitResult {
    Passed,
    NotMet, // the device kept answering, never with the awaited status (busy, or not in FU mode)
    NoAnswer, // reads kept expiring
    Lost, // a write or read failed: the device is gone, refused the report, or a stop was requested
};

inline bool deviceStopped(WaitResult result)
{
    return result == WaitResult::NoAnswer || result == WaitResult::Lost;
}

// Reads one 64-byte report into the channel's report, counting results against the caller's budgets.
// Returns the device's read result.
class ReadBudget
{
public:
    explicit ReadBudget(DeviceChannel channel);
    int read();
    bool silent() const { return mExpired >= expiredReadLimit(); }
    bool failed() const { return mFailed; }

private:
    DeviceChannel mChannel;
    int mExpired = 0;
    bool mFailed = false;
};

// Where a result pointer is given, it receives why the procedure ended.
int enterFUMode(DeviceChannel channel, WaitResult *result = nullptr);
int readFUStatus(DeviceChannel channel, int budget, WaitResult *result = nullptr);
int readFlashStatus(DeviceChannel channel, int budget, WaitResult *result = nullptr);
int readyWait(DeviceChannel channel, int budget, WaitResult *result = nullptr);
int readCurrentReport(DeviceChannel channel, int budget);
// An erase whose wait is NotMet may still finish later; the next ready wait decides.
WaitResult eraseFlashSector(DeviceChannel channel, uint32_t sector);
// Folds the bytes sent into runningCrc when one is given; the update takes each image's CRC from staging.
int writePageData(DeviceChannel channel, const quint8 *data, int count, uint32_t *runningCrc = nullptr);
int pgmFlashPage(DeviceChannel channel, uint32_t page, int count, WaitResult *result = nullptr);
// 1 done; 0 when the header or its page program failed; -1 when the address is not page-aligned.
int writeImageHeader(DeviceChannel channel, uint32_t flashAddress, const quint8 *header, int headerSize,
    bool program, WaitResult *result = nullptr);
// 0 when the request was written completely, -1 otherwise.
int verifyImageCrc(DeviceChannel channel, uint32_t flashAddress, uint32_t imageLength);
