#pragma once

#include "virtualqpix.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace VirtualQpix {

// One decoded line per report, e.g. "OUT 0x55 pgmFlashPage length=256 address=0x00000601".
std::string describeReport(TrafficEntry::Direction direction, const Report &report);

// Every report both ways, kept in memory and appended to a file for tests in another process.
class TrafficLog
{
public:
    void configure(bool keepInMemory, const std::string &filePath);
    // The note ("stalled", "unplugged", ...) marks reports the device did not act on.
    void record(TrafficEntry::Direction direction, size_t device, const Report &report,
        const std::string &note = std::string());
    const std::vector<TrafficEntry> &entries() const { return mEntries; }
    void clear() { mEntries.clear(); }

private:
    struct FileCloser
    {
        void operator()(FILE *file) const { std::fclose(file); }
    };

    bool mKeep = true;
    std::vector<TrafficEntry> mEntries;
    std::unique_ptr<FILE, FileCloser> mFile;
};

} // namespace VirtualQpix
