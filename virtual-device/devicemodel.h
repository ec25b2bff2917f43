#pragma once

#include "flashmemory.h"
#include "virtualqpix.h"
#include "wire.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace VirtualQpix {

// The serial number of unit N of a station's hub: the first eight characters of serial and N in two digits;
// unit 0 keeps serial as it is.
std::string unitSerial(const std::string &serial, int unit);

// The firmware of one Q-PIX: takes output reports, changes its flash and answers status requests.
// Not thread-safe; the bus calls it under its lock.
class DeviceModel
{
public:
    // unit: the serial number's faults hit only Config::faultUnit when that is set.
    DeviceModel(const Config *config, uint16_t productId, size_t unit);

    // The answer the device queues for the host, if the command has one.
    std::optional<Report> handle(const Report &command);
    // What a power-on resets; the flash and the stored serial survive.
    void powerOn();
    // From now on every status answer shows busy and no flash command is taken, until power-on.
    void setBusyForever() { mAlwaysBusy = true; }

    uint16_t productId() const { return mProductId; }
    std::string serialText() const; // the stored serial without its zero padding
    // As if programmed at the factory: what a unit of a station's hub reports.
    void storeSerial(const std::string &serial);
    // The firmware this unit runs, in place of the configuration's versions; also decides its erase plan.
    void setVersions(Version cpu, Version fpga);
    State snapshot() const;
    FlashMemory &flash() { return mFlash; }
    const FlashMemory &flash() const { return mFlash; }
    uint64_t outputReports() const { return mOutputReports; }
    // An erase or program has reached the CPU image's area: the factory's firmware is no longer there.
    bool cpuAreaChanged() const { return mCpuAreaChanged; }
    void countOutputReport() { ++mOutputReports; }

private:
    void enableFUMode(const Report &command);
    void eraseFlashSector(const Report &command);
    void writeImageHeader(const Report &command);
    void writePageData(const Report &command);
    void pgmFlashPage(const Report &command);
    void verifyImageCrc(const Report &command);
    void setSerialNumber(const Report &command);
    bool faultsHit() const { return !mConfig->faultUnit || *mConfig->faultUnit == mUnit; }
    Report statusAnswer(uint8_t echo);
    bool flashCommandAllowed(const char *name);
    void startBusy(int polls);
    void deviceError(std::string text);
    void resetPageBuffer();

    const Config *mConfig;
    size_t mUnit;
    uint16_t mProductId;
    Version mCpuVersion;
    Version mFpgaVersion;
    FlashMemory mFlash;
    std::array<uint8_t, PageSize> mPageBuffer {};
    std::array<char, Wire::SerialSize> mSerial {};
    bool mInFUMode = false;
    int mBusyPolls = 0;
    bool mBusyStuck = false;
    bool mAlwaysBusy = false;
    std::chrono::steady_clock::time_point mBusySince;
    bool mRejectPending = false;
    std::optional<ImageHeader> mHeader;
    std::vector<EraseRecord> mErases;
    std::vector<ProgramRecord> mPrograms;
    std::vector<std::string> mDeviceErrors;
    int mOverwriteCount = 0;
    std::optional<uint32_t> mFirstOverwriteAddress;
    int mVerifyCount = 0;
    bool mLastVerifyMatched = false;
    uint32_t mLastVerifyCrc = 0;
    int mSerialRejections = 0;
    uint64_t mOutputReports = 0;
    bool mCpuAreaChanged = false;
};

} // namespace VirtualQpix
