/*
 * Models the RAM side of a boot loader. load() stores incoming bytes in sparse 4 KiB pages with
 * one bit per byte written, and start() compares those pages with the image file that the
 * configuration names. One parser serves both that comparison and the question whether a flash
 * begins with a bootable image. load() and start() each count their request before anything else,
 * so a caller that must act on the coming fault has to ask pendingFault() first. What is refused
 * or found wrong is collected as text in mErrors.
 */
#include "bootloader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

namespace VirtualQpix {

namespace {

constexpr size_t HeaderSize = 4;
constexpr size_t WordSize = 4;
constexpr uint8_t ImageTypeFirmware = 0xB0;
constexpr uint64_t AddressSpace = uint64_t(1) << 32;

// Holds no data itself: offset counts from the start of the parsed buffer, so a section is of use
// only together with that buffer.
struct Section
{
    uint32_t address = 0;
    size_t offset = 0; // of its data in the image
    size_t length = 0; // bytes
};

struct BootImage
{
    std::vector<Section> sections;
    uint32_t entry = 0;
};

// Does no bounds check, so the caller must know that offset + 4 lies within bytes. Each byte is
// widened before its shift, as a plain int would overflow for a top byte of 0x80 or more. The
// bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const std::vector<uint8_t> &bytes, size_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16
        | uint32_t(bytes[offset + 3]) << 24;
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The sections and entry of a complete FX3 firmware boot image at the start of bytes; what follows its
// checksum is not looked at, as the flash goes on after it.
std::optional<BootImage> parseBootImage(const std::vector<uint8_t> &bytes, std::string *reason)
{
    const auto fail = [reason](std::string text) {
        if (reason)
            *reason = std::move(text);
        return std::nullopt;
    };
    // The size test comes first so that the indexing after it stays in range. Byte 2 is accepted
    // whatever it holds.
    if (bytes.size() < HeaderSize || bytes[0] != 'C' || bytes[1] != 'Y' || bytes[3] != ImageTypeFirmware)
        return fail("no FX3 firmware image header");
    BootImage image;
    uint32_t checksum = 0;
    size_t offset = HeaderSize;
    for (;;) {
        if (offset + 2 * WordSize > bytes.size())
            return fail("section " + std::to_string(image.sections.size()) + " runs past the end");
        // A record starts with its length in words and its address. Length 0 marks the last
        // record, whose address is the entry point.
        const uint32_t words = le32(bytes, offset);
        const uint32_t address = le32(bytes, offset + WordSize);
        offset += 2 * WordSize;
        if (words == 0) {
            image.entry = address;
            break;
        }
        // In 64 bits: a length near 2^32 words must not wrap around.
        const uint64_t length = uint64_t(words) * WordSize;
        if (offset + length > bytes.size())
            return fail("section " + std::to_string(image.sections.size()) + " runs past the end");
        image.sections.push_back({address, offset, size_t(length)});
        // The bounds test above makes the narrowing to size_t lossless. The sum covers section
        // data only, not lengths or addresses, and wraps at 32 bits: the words 0xffffffff and 2
        // add up to 1.
        for (const size_t end = offset + size_t(length); offset < end; offset += WordSize)
            checksum += le32(bytes, offset);
    }
    if (offset + WordSize > bytes.size())
        return fail("checksum missing");
    if (le32(bytes, offset) != checksum)
        return fail("checksum does not match the data");
    // Reached by a 16-byte image of header, end record and a zero checksum: the empty sum matches,
    // yet there is nothing to run.
    if (image.sections.empty())
        return fail("no section");
    return image;
}

std::optional<std::vector<uint8_t>> readFile(const std::string &path)
{
    // Opening at the end makes tellg() give the size. An empty file is read successfully as no
    // bytes and is left for the parser to reject.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    if (size < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), size))
        return std::nullopt;
    return bytes;
}

} // namespace

bool factoryFlashLacksCpuImage(const Config &config, size_t unit)
{
    const std::vector<size_t> &units = config.bootLoaderUnits;
    return config.startAsBootLoader || std::find(units.begin(), units.end(), unit) != units.end();
}

bool holdsCpuBootImage(const FlashMemory &flash)
{
    return parseBootImage(flash.read(0, CpuImageAreaEnd), nullptr).has_value();
}

BootLoader::BootLoader(const Config *config, size_t unit)
    : mConfig(config)
    , mUnit(unit)
{ }

void BootLoader::error(std::string text)
{
    // mRequests already includes the current request, so the numbers in the messages start at 1.
    mErrors.push_back("request " + std::to_string(mRequests) + ": " + text);
}

BootLoader::RequestFault BootLoader::pendingFault() const
{
    // Changes nothing, so it may be asked repeatedly. With two requests counted, a fault for
    // request 3 is pending; once the count has passed it, it does not come back. The test for
    // numbers up to 0 also keeps a negative one from turning huge in the cast.
    const std::optional<BootFault> &fault = mConfig->bootFault;
    if (!fault || (mConfig->faultUnit && *mConfig->faultUnit != mUnit) || fault->request <= 0
        || mRequests + 1 != uint64_t(fault->request))
        return RequestFault::None;
    switch (fault->kind) {
    case BootFault::Refuse:
        return RequestFault::Refuse;
    case BootFault::Unplug:
        return RequestFault::Unplug;
    // These kinds shape what follows a successful start, so start() looks at them and no single
    // request meets them.
    case BootFault::Vanish:
    case BootFault::Foreign:
    case BootFault::Elsewhere:
        break;
    }
    return RequestFault::None;
}

bool BootLoader::faultTakes(const char *what, uint32_t address)
{
    // Asked before the count goes up, because pendingFault() compares with mRequests + 1; the
    // other way round the fault would strike one request early.
    const RequestFault fault = pendingFault();
    ++mRequests;
    if (fault == RequestFault::None)
        return false;
    error(std::string(what) + " at " + hex32(address)
        + (fault == RequestFault::Refuse ? " stalled by the refuse fault" : " met the unplug fault"));
    return true;
}

void BootLoader::refuseRequest(uint8_t requestType, uint8_t request, const char *why)
{
    // Not one of its requests, so not counted towards the faults either.
    char text[96];
    std::snprintf(
        text, sizeof text, "control request type 0x%02x request 0x%02x stalled: ", requestType, request);
    // Not passed through error(), which would prefix the number of the last counted request.
    mErrors.push_back(text + std::string(why));
}

bool BootLoader::load(uint32_t address, const uint8_t *data, size_t length)
{
    // Comes before the checks, so a load rejected below still moves the count towards a fault.
    if (faultTakes("load", address))
        return false;
    if (!data || length == 0 || length > BootLoaderMaxTransfer) {
        error("load of " + std::to_string(length) + " bytes at " + hex32(address) + " stalled (1 to "
            + std::to_string(BootLoaderMaxTransfer) + " bytes)");
        return false;
    }
    // Added in 64 bits, so the sum cannot wrap. 4096 bytes at 0xfffff000 end exactly at 4 GiB and
    // are accepted.
    if (address + uint64_t(length) > AddressSpace) {
        error("load of " + std::to_string(length) + " bytes at " + hex32(address) + " runs past 4 GiB");
        return false;
    }
    // Cuts the data at page borders: 4096 bytes at 0x1800 put 2048 into the page at 0x1000 and
    // 2048 into the one at 0x2000. A page not touched before is created zeroed, with no byte
    // marked as loaded.
    for (size_t i = 0; i < length;) {
        const uint32_t at = uint32_t(address + i);
        const uint32_t offset = at % PageBytes;
        const size_t count = std::min<size_t>(length - i, PageBytes - offset);
        Page &page = mRam[at - offset];
        std::copy_n(data + i, count, page.bytes.begin() + offset);
        if (count == PageBytes) {
            page.loaded.set();
        } else {
            for (size_t k = 0; k < count; ++k)
                page.loaded.set(offset + k);
        }
        i += count;
    }
    ++mTransfers;
    return true;
}

// Reads the file anew at every start. Each section adds at most one problem, for its first bad
// address, and loaded bytes that no section covers are not reported.
std::vector<std::string> BootLoader::checkImage(uint32_t entry) const
{
    const std::string &path = mConfig->bootImageFile;
    const std::optional<std::vector<uint8_t>> bytes = readFile(path);
    if (!bytes)
        return {"expected image " + path + " cannot be read"};
    std::string reason;
    const std::optional<BootImage> image = parseBootImage(*bytes, &reason);
    if (!image)
        return {"expected image " + path + ": " + reason};
    std::vector<std::string> problems;
    for (size_t index = 0; index < image->sections.size(); ++index) {
        const Section &section = image->sections[index];
        const std::string name = "section " + std::to_string(index) + " (" + std::to_string(section.length)
            + " bytes at " + hex32(section.address) + ")";
        if (section.address + uint64_t(section.length) > AddressSpace) {
            problems.push_back(name + " runs past 4 GiB");
            continue;
        }
        std::optional<uint32_t> missing;
        std::optional<uint32_t> differing;
        // A RAM page at a time: a whole page loaded and equal is one comparison, anything else is looked at
        // byte by byte for the first address that is missing or differs.
        for (size_t i = 0; i < section.length && !missing && !differing;) {
            const uint32_t at = uint32_t(section.address + i);
            const uint32_t offset = at % PageBytes;
            const size_t count = std::min<size_t>(section.length - i, PageBytes - offset);
            const uint8_t *expected = bytes->data() + section.offset + i;
            const auto page = mRam.find(at - offset);
            // The test against end() must stay first, since the later terms dereference the
            // iterator.
            const bool whole = page != mRam.end() && count == PageBytes && page->second.loaded.all()
                && std::equal(expected, expected + count, page->second.bytes.begin());
            for (size_t k = 0; k < count && !whole && !missing && !differing; ++k) {
                // The loaded bit is tested before the value because fresh pages are zero-filled:
                // an expected 0x00 that was never sent would otherwise pass as equal.
                if (page == mRam.end() || !page->second.loaded.test(offset + k))
                    missing = at + uint32_t(k);
                else if (page->second.bytes[offset + k] != expected[k])
                    differing = at + uint32_t(k);
            }
            i += count;
        }
        if (missing)
            problems.push_back(name + " not loaded from " + hex32(*missing));
        else if (differing)
            problems.push_back(name + " differs at " + hex32(*differing));
    }
    if (entry != image->entry)
        problems.push_back("entry " + hex32(entry) + " is not the image's entry " + hex32(image->entry));
    return problems;
}

BootLoader::Start BootLoader::start(uint32_t entry)
{
    if (faultTakes("start", entry))
        return Start::WrongImage;
    // Counted even when the image proves wrong; only a request taken by a fault is left out.
    ++mTransfers;
    const std::vector<std::string> problems = checkImage(entry);
    if (!problems.empty()) {
        for (const std::string &problem : problems)
            error("start at " + hex32(entry) + ": " + problem);
        return Start::WrongImage;
    }
    // Set before the faults below, so started() is also true when the device then vanishes or
    // comes back as something else.
    mStarted = true;
    const std::optional<BootFault> &fault = mConfig->bootFault;
    if (fault && (!mConfig->faultUnit || *mConfig->faultUnit == mUnit)) {
        if (fault->kind == BootFault::Vanish)
            return Start::Vanishes;
        if (fault->kind == BootFault::Foreign)
            return Start::Foreign;
        if (fault->kind == BootFault::Elsewhere)
            return Start::Elsewhere;
    }
    return Start::Runs;
}

void BootLoader::powerOff()
{
    // Drops the loaded bits along with the bytes, so the next start needs a full reload. Request
    // count and errors stay, so fault numbers run on across power cycles.
    mRam.clear();
}

size_t BootLoader::ramBytes() const
{
    // Counts marked addresses, so a byte loaded twice counts once.
    size_t bytes = 0;
    for (const auto &page : mRam)
        bytes += page.second.loaded.count();
    return bytes;
}

} // namespace VirtualQpix
