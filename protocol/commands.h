#pragma once

#include "crc32.h"

#include <QByteArray>

#include <cstdint>

// One exchange or one wait each. They hold hidDevice's lock for their whole length, so reports of two
// threads never interleave. 0 is success, -1 failure, unless stated.

constexpr uint32_t PageSize = 256;
constexpr int StatusPollBudget = 1000;
constexpr int ReportReadBudget = 100;
// Expired (timed-out) reads one procedure tolerates before it judges the device silent.
constexpr int MaxExpiredReads = 8;

// Reads one 64-byte report into currentReport, counting results against the caller's budgets.
// Returns hidDevice.read's result.
class ReadBudget
{
public:
    int read();
    bool silent() const { return mExpired >= MaxExpiredReads; }

private:
    int mExpired = 0;
};

int enterFUMode();
int readFUStatus(int budget);
int readFlashStatus(int budget);
int readyWait(int budget);
int readCurrentReport(int budget);
// Sends the status request alone (0x77, 64 bytes); returns the write result.
int sendCurrentReportRequest();
void eraseFlashSector(uint32_t sector);
int writePageData(const quint8 *data, int count, uint32_t &runningCrc);
int pgmFlashPage(uint32_t page, int count);
// 1 done; 0 when the requested page program failed; -1 when the address is not page-aligned.
int writeImageHeader(uint32_t flashAddress, const quint8 *header, int headerSize, bool program);
void verifyImageCrc(uint32_t flashAddress, uint32_t imageLength);
