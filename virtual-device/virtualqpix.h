#pragma once

// In-process control of the virtual Q-PIX, the hidapi stand-in that tests link and programs preload.
// Plain C++17, no Qt: test code and the library share nothing but std types.

#include "qpixguards.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#define QPIX_VIRTUAL_EXPORT __attribute__((visibility("default")))

namespace VirtualQpix {

constexpr uint16_t VendorId = 0x1F6A;
constexpr uint16_t HdmiProductId = 0x15AD;
constexpr uint16_t SdiProductId = 0x15AE;
constexpr uint16_t DefaultUnknownProductId = 0x15AF;
constexpr uint32_t FlashSize = 16u * 1024u * 1024u;
constexpr uint32_t PageSize = 256;
constexpr size_t ReportSize = 64;

using Report = std::array<uint8_t, ReportSize>;

enum class DeviceSet {
    None,
    Hdmi,
    Sdi,
    HdmiAndSdi,
    HdmiTwoInterfaces, // one HDMI device exposing two HID interfaces
    Unknown, // a device of the vendor with Config::unknownProductId
};

struct Version
{
    uint16_t major = 0;
    uint16_t minor = 0;
};

// A fault that takes effect as the Nth output report arrives, before the device sees it.
struct FaultAtReport
{
    enum Kind {
        Unplug, // the report's write fails: the device is gone
        Stall, // this and every later report is accepted but never acted on or answered
        Busy, // every status answer shows busy and no flash command is taken, until power-on
        SecondDevice, // a second device appears on the bus
    };
    Kind kind = Unplug;
    int report = 0;
};

// A fault of the CPU's boot loader (QPIX_VIRTUAL_BOOT_FAULT), counted in 0xA0 requests of each boot loader.
struct BootFault
{
    enum Kind {
        Refuse, // the Nth request is stalled
        Unplug, // the device leaves the bus at the Nth request; plugged in again, its RAM is empty
        Vanish, // after a start nothing appears
        Foreign, // after a start the vendor's unknown product (Config::unknownProductId) appears
        Elsewhere, // after a start the Q-PIX appears on another port (another controller's bus, 2)
    };
    Kind kind = Refuse;
    int request = 0; // Refuse and Unplug only
};

// The CPU image that this build bundles: the generated stand-in or the release's QPIX_CPU_IMAGE.
QPIX_VIRTUAL_EXPORT std::string bundledCpuImageFile();

// Every setting of the device and its faults. Counts are 1-based; an empty optional switches a fault off.
constexpr int MaxUnits = 64;

struct Config
{
    DeviceSet devices = DeviceSet::Hdmi;
    // Units of the one model of Hdmi or Sdi. Unit N > 0 has the serial number's first eight characters
    // followed by N in two digits.
    int units = 1;
    // Faults that count reports or pages count only this unit's, and an unplug takes only this unit.
    std::optional<size_t> faultUnit;
    uint16_t unknownProductId = DefaultUnknownProductId;
    Version cpuVersion {1, 2};
    Version fpgaVersion {1, 9};
    // A station's units may run firmware of their own: unit N runs the Nth entry where a list has one, and
    // cpuVersion or fpgaVersion otherwise.
    std::vector<Version> unitCpuVersions;
    std::vector<Version> unitFpgaVersions;
    std::string serial = "0123456789";
    // Serial numbers of the devices built at a reset, by index, in place of serial and a station's numbering;
    // devices past the list keep those.
    std::vector<std::string> unitSerials;
    // Units, by index, that are unplugged at the reset, so that a test plugs them in one after another.
    std::vector<size_t> absentUnits;
    // The USB product string of every device, UTF-8; empty: the model's ("Q-PIX HDMI", "Q-PIX SDI", "Q-PIX").
    std::string productString;
    // Status answers that still show busy after an erase or a page program.
    int busyPollsErase = 2;
    int busyPollsProgram = 1;
    // An erase or program also finishes this long after it began, polled or not.
    int busyMs = 5;
    // The serial number's faults, on faultUnit alone when it is set. setSerialNumber is refused, with bit
    // 16 in the next status answer.
    bool rejectSerial = false;
    // From the first setSerialNumber report on, every report is swallowed unanswered and unacted, that one
    // included, as a stall does, until unstalled or the unit's next power-on.
    bool stallAtSerial = false;
    // Stored and reported instead of what setSerialNumber sent (up to 10 bytes), answered as if taken.
    std::optional<std::string> serialReadback;
    // Erase and page program are refused outside FU mode, as the CPU firmware does.
    bool requireFUMode = true;
    std::optional<int> unplugAfterReports;
    std::optional<int> unplugAtPage; // the Nth pgmFlashPage report unplugs instead of programming
    std::optional<int> failPageProgram; // the Nth pgmFlashPage write fails; the device stays
    std::optional<int> stallAfterReports;
    bool busyForever = false; // an erase or program, once started, never finishes
    std::optional<FaultAtReport> faultAtReport;
    std::optional<int> failWrite; // the Nth hid_write call returns -1
    bool failAllWrites = false;
    std::optional<int> secondDeviceAfter;
    uint16_t secondDeviceProductId = HdmiProductId;
    int appearAtEnumeration = 1; // enumerations before this one list nothing
    // Opens fail as hidraw refuses an account without access: NULL, errno EACCES, the device still listed.
    bool openDenied = false;
    int latencyUs = 0;
    // An expired read returns after at most this long, whatever timeout it was given: lets tests run real
    // programs against a silent device without waiting out their read timeouts.
    std::optional<int> expiredReadMs;
    bool keepTraffic = true; // benchmarks switch the in-memory log off
    std::string logFile;
    std::string flashFile;
    std::string fuGuardString = QPIX_FU_GUARD_STRING;
    uint32_t fuGuardNumber = QPIX_FU_GUARD_NUMBER;
    std::string eraseGuardString = QPIX_ERASE_GUARD_STRING;
    // Every unit's flash, until the model changes its CPU area, counts as holding no CPU image: each unit
    // presents itself as the CPU's boot loader at plug-in.
    bool startAsBootLoader = false;
    // The same for these units alone, by index: blank boards among working units.
    std::vector<size_t> bootLoaderUnits;
    std::string bootImageFile = bundledCpuImageFile(); // what the boot loader must be given to run
    std::optional<BootFault> bootFault; // honours faultUnit
    int bootAppearMs = 300; // from the start request until the Q-PIX is listed by hidapi
};

// The five little-endian words of the image header as the device received them.
struct ImageHeader
{
    uint32_t kind = 0;
    uint32_t flashAddress = 0;
    uint32_t length = 0;
    uint32_t reserved = 0;
    uint32_t crc = 0;
};

struct EraseRecord
{
    uint32_t number = 0; // as sent in the address field
    uint32_t address = 0; // first byte erased
    uint32_t size = 0;
};

struct ProgramRecord
{
    uint32_t page = 0;
    uint32_t length = 0;
};

struct State
{
    bool present = false; // listed by hidapi
    uint16_t productId = 0;
    bool inFUMode = false;
    bool busy = false;
    std::optional<ImageHeader> header;
    std::vector<EraseRecord> erases; // carried out, in order
    std::vector<ProgramRecord> programs; // carried out, in order
    std::vector<std::string> deviceErrors; // commands the device refused or found wrong
    int overwriteCount = 0; // page programs that met bytes not erased
    std::optional<uint32_t> firstOverwriteAddress;
    int verifyCount = 0;
    bool lastVerifyMatched = false;
    uint32_t lastVerifyCrc = 0;
    std::string serial; // the ten stored bytes, zero padding included
    int serialRejections = 0;
    uint64_t outputReports = 0; // reports that reached this device
    uint64_t writeCalls = 0; // hid_write calls on live handles, all devices
    uint64_t enumerations = 0;
    // The CPU's boot loader (USB 04B4:00F3, listed by libusb only) while the flash holds no CPU image.
    bool bootLoader = false; // presents itself as the boot loader now
    uint64_t bootTransfers = 0; // 0xA0 requests it took, data and start
    bool bootStarted = false; // a start request has run an image since the reset
    size_t bootRamBytes = 0; // RAM bytes loaded since its power-on
    std::vector<std::string> bootErrors; // requests it refused, images it found wrong, in words
};

struct TrafficEntry
{
    enum Direction {
        Out,
        In,
        Control, // a USB control request; bytes hold the start of its data
    };
    Direction direction = Out;
    size_t device = 0;
    Report bytes {};
    std::string text; // e.g. "OUT 0x55 pgmFlashPage length=256 address=0x00000601"
    std::chrono::steady_clock::time_point time; // when the report reached the device, or its answer left
};

QPIX_VIRTUAL_EXPORT Config configFromEnvironment();
// A fresh bus: devices powered on, flash erased, logs cleared, FU mode off; open handles go dead.
// An empty logFile or flashFile falls back to QPIX_VIRTUAL_LOG or QPIX_VIRTUAL_FLASH_FILE.
QPIX_VIRTUAL_EXPORT void reset(const Config &config);
QPIX_VIRTUAL_EXPORT void resetFromEnvironment();
QPIX_VIRTUAL_EXPORT Config currentConfig();

QPIX_VIRTUAL_EXPORT void unplug();
// Power-on of every unplugged device: flash kept, FU mode off; old handles stay dead.
QPIX_VIRTUAL_EXPORT void plug();
// The same for one unit, by its index (as Config::faultUnit counts): the others stay as they are. False
// when there is no such unit.
QPIX_VIRTUAL_EXPORT bool unplugUnit(size_t unit);
QPIX_VIRTUAL_EXPORT bool plugUnit(size_t unit);
// Unit N, while unplugged, becomes a board fresh off the shelf: flash, serial number, firmware and boot
// loader as the configuration gives them, as at the reset. False when there is no such unit or it is on
// the bus.
QPIX_VIRTUAL_EXPORT bool renewUnit(size_t unit);
QPIX_VIRTUAL_EXPORT void setStalled(bool stalled);
QPIX_VIRTUAL_EXPORT void setBusyForever(bool busyForever);
QPIX_VIRTUAL_EXPORT void setRejectSerial(bool reject);
QPIX_VIRTUAL_EXPORT void setFailAllWrites(bool fail);
QPIX_VIRTUAL_EXPORT void setLatencyUs(int latencyUs);
QPIX_VIRTUAL_EXPORT void setOpenDenied(bool denied);
QPIX_VIRTUAL_EXPORT void setBootFault(std::optional<BootFault> fault);
QPIX_VIRTUAL_EXPORT void setBootAppearMs(int milliseconds);
// Replaces the devices by fresh ones of the given set.
QPIX_VIRTUAL_EXPORT void setDevices(DeviceSet devices);
QPIX_VIRTUAL_EXPORT void addSecondDevice(uint16_t productId = HdmiProductId);
// A report the device sends on its own, queued for every open handle of the device.
QPIX_VIRTUAL_EXPORT void queueInputReport(const Report &report, size_t device = 0);

QPIX_VIRTUAL_EXPORT size_t deviceCount();
QPIX_VIRTUAL_EXPORT State state(size_t device = 0);
QPIX_VIRTUAL_EXPORT std::vector<uint8_t> readFlash(uint32_t address, size_t length, size_t device = 0);
// Preloads flash contents, bypassing the program-only-clears-bits rule.
QPIX_VIRTUAL_EXPORT void writeFlash(uint32_t address, const std::vector<uint8_t> &data, size_t device = 0);
// Empty when the flash holds exactly `expected` at `address`; otherwise where and how it differs.
QPIX_VIRTUAL_EXPORT std::string compareFlash(
    uint32_t address, const std::vector<uint8_t> &expected, size_t device = 0);
QPIX_VIRTUAL_EXPORT bool flashErased(uint32_t address, size_t length, size_t device = 0);

// When the first configured fault (unplug, stall, busy, failed write or page program, second device) took
// effect since the last reset; empty while none has.
QPIX_VIRTUAL_EXPORT std::optional<std::chrono::steady_clock::time_point> faultTime();

QPIX_VIRTUAL_EXPORT std::vector<TrafficEntry> traffic();
QPIX_VIRTUAL_EXPORT void clearTraffic();

// Every interface of a present device has a file that stands for its hidraw node, so that programs claim
// it with flock() as they claim a real node, across processes too. The folder is QPIX_VIRTUAL_NODE_DIR
// when set (shared by every process given it), otherwise a private folder removed at exit.
QPIX_VIRTUAL_EXPORT std::string nodeDirectory();

// The CRC-32 of zlib that the device's verification uses.
QPIX_VIRTUAL_EXPORT uint32_t crc32(const uint8_t *data, size_t length);

} // namespace VirtualQpix
