#pragma once

#include "flashmemory.h"
#include "virtualqpix.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VirtualQpix {

constexpr uint16_t BootLoaderVendorId = 0x04B4;
constexpr uint16_t BootLoaderProductId = 0x00F3;
constexpr uint8_t BootLoaderRequest = 0xA0;
constexpr uint8_t BootLoaderRequestType = 0x40; // vendor, to the device, host to device
constexpr size_t BootLoaderMaxTransfer = 4096;
// The FPGA image begins here; the CPU image and its erase stay below.
constexpr uint32_t CpuImageAreaEnd = 0x60000;
// Every CPU update erases and rewrites the first sector, where the image's header lies; an FPGA update never
// does, though newer firmware's 256 KiB erase for it reaches below CpuImageAreaEnd.
constexpr uint32_t CpuImageFirstSectorEnd = 0x10000;

// True when the flash starts with a complete FX3 boot image whose checksum holds.
bool holdsCpuBootImage(const FlashMemory &flash);
// The configuration's word on a unit's flash as it came from the factory: it holds no CPU image.
bool factoryFlashLacksCpuImage(const Config &config, size_t unit);

// The CPU's ROM boot loader: takes 0xA0 vendor requests into RAM and starts on a zero-length one.
// Not thread-safe: callers hold their own lock, as they do for DeviceModel.
class BootLoader
{
public:
    // unit: the faults of Config::bootFault hit only Config::faultUnit when that is set.
    explicit BootLoader(const Config *config, size_t unit = 0);

    // One 0xA0 request carrying data (1..4096 bytes) for address. False: the request is stalled (or, when
    // pendingFault() said Unplug, never reached the device).
    bool load(uint32_t address, const uint8_t *data, size_t length);
    enum class Start {
        Runs, // RAM holds exactly the expected CPU image, section by section, and entry is its entry:
              // the device leaves the bus and comes back as the Q-PIX (same model, flash as it was)
        WrongImage, // anything else: the device stays a boot loader (the real ROM would jump into garbage;
                    // we model it as staying put and record why)
        Vanishes, // fault: start accepted, nothing ever appears
        Foreign, // fault: start accepted, a device that is not a Q-PIX appears
        Elsewhere, // fault: start accepted, the Q-PIX appears on another port; this one stays empty
    };
    // The zero-length 0xA0 request. A request that pendingFault() stalls or unplugs answers WrongImage:
    // the caller, having asked first, stalls it or takes the device off the bus instead.
    Start start(uint32_t entry);
    void powerOff(); // RAM is lost

    // The fault that the next 0xA0 request meets (refuse:N, unplug:N), for the caller to act on: Refuse
    // is a stall, Unplug takes the device off the bus. load() and start() count the request either way.
    enum class RequestFault { None, Refuse, Unplug };
    RequestFault pendingFault() const;
    // A control request that the ROM does not take (not an 0xA0 vendor request to the device, or one while
    // the Q-PIX firmware runs instead): stalled, and recorded with why.
    void refuseRequest(uint8_t requestType, uint8_t request, const char *why);

    uint64_t transfers() const { return mTransfers; } // 0xA0 requests taken (data and start)
    const std::vector<std::string> &errors() const { return mErrors; } // what it refused or found wrong
    bool started() const { return mStarted; } // a start has run an image since construction
    size_t ramBytes() const; // bytes loaded since power-on

private:
    static constexpr uint32_t PageBytes = 4096;
    struct Page
    {
        std::array<uint8_t, PageBytes> bytes {};
        std::bitset<PageBytes> loaded;
    };

    // Counts the request; true when a refuse or unplug fault takes it.
    bool faultTakes(const char *what, uint32_t address);
    // Empty when RAM holds the expected image and entry is its entry; otherwise why not.
    std::vector<std::string> checkImage(uint32_t entry) const;
    void error(std::string text);

    const Config *mConfig;
    size_t mUnit;
    std::map<uint32_t, Page> mRam; // by page address: the image is small, the address space is not
    uint64_t mRequests = 0; // every 0xA0 request, for the faults
    uint64_t mTransfers = 0;
    bool mStarted = false;
    std::vector<std::string> mErrors;
};

} // namespace VirtualQpix
