#pragma once

#include "virtualqpix.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VirtualQpix {

// One decoded line per report, e.g. "OUT 0x55 pgmFlashPage length=256 address=0x00000601".
std::string describeReport(TrafficEntry::Direction direction, const Report &report);
// One line per control request, the boot loader's in its own words: "CTRL 0xa0 load address=0x40000000
// length=4096", "CTRL 0xa0 start address=0x40000000 length=0"; others as their five fields.
std::string describeControl(
    uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

// Every report both ways, kept in memory and appended to a file for tests in another process.
class TrafficLog
{
public:
    void configure(bool keepInMemory, const std::string &filePath);
    // The note ("stalled", "unplugged", ...) marks reports the device did not act on.
    void record(TrafficEntry::Direction direction, size_t device, const Report &report,
        const std::string &note = std::string());
    // A USB control request, described by the caller; the first bytes of its data are kept.
    void recordControl(size_t device, const std::string &description, const uint8_t *data, size_t length,
        const std::string &note = std::string());
    // Described when first asked for, so that reporting costs no text while nobody reads the log.
    const std::vector<TrafficEntry> &entries() const;
    // Keeps the memory: the next run's reports need not fault in fresh pages.
    void clear();

private:
    struct FileCloser
    {
        void operator()(FILE *file) const { std::fclose(file); }
    };

    struct Record
    {
        std::chrono::steady_clock::time_point time;
        Report bytes;
        uint32_t device;
        TrafficEntry::Direction direction;
    };

    bool mKeep = true;
    std::vector<Record> mRecords;
    std::vector<std::pair<size_t, std::string>> mNotes; // by record index, ascending; few
    std::vector<std::pair<size_t, std::string>> mControls; // descriptions of control requests, likewise
    mutable std::vector<TrafficEntry> mEntries; // the first records, described
    std::unique_ptr<FILE, FileCloser> mFile;
};

} // namespace VirtualQpix
