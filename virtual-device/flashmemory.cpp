#include "flashmemory.h"

#include "virtualqpix.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace VirtualQpix {

namespace {

constexpr uint8_t ErasedByte = 0xFF;
constexpr uint32_t CrcPolynomialReflected = 0xEDB88320u;
// Enough for every device of a DeviceSet.
constexpr size_t MaxSpares = 2;

// The first touch of 16 MiB faults in 4,096 pages, tens of milliseconds that a reset would otherwise pay
// again inside the next update. Spares are erased when handed back, so taking one costs nothing.
class Spares
{
public:
    static Spares &instance()
    {
        // Never destroyed: flash may be released by static destructors at exit.
        static Spares *spares = new Spares;
        return *spares;
    }

    std::vector<uint8_t> take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBytes.empty())
            return {};
        std::vector<uint8_t> bytes = std::move(mBytes.back());
        mBytes.pop_back();
        return bytes;
    }

    void give(std::vector<uint8_t> &&bytes)
    {
        if (bytes.size() != FlashSize)
            return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mBytes.size() >= MaxSpares)
                return;
        }
        std::fill(bytes.begin(), bytes.end(), ErasedByte);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBytes.size() < MaxSpares)
            mBytes.push_back(std::move(bytes));
    }

private:
    std::mutex mMutex;
    std::vector<std::vector<uint8_t>> mBytes;
};

// Bytes of [address, address + length) that lie inside the flash.
size_t clampedLength(uint32_t address, size_t length)
{
    if (address >= FlashSize)
        return 0;
    return std::min<size_t>(length, FlashSize - address);
}

const std::array<uint32_t, 256> &crcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < t.size(); ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1u) ? (c >> 1) ^ CrcPolynomialReflected : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

} // namespace

uint32_t crc32Update(uint32_t previous, const uint8_t *data, size_t length)
{
    const auto &table = crcTable();
    uint32_t r = ~previous;
    for (size_t i = 0; i < length; ++i)
        r = (r >> 8) ^ table[(r ^ data[i]) & 0xFFu];
    return ~r;
}

FlashMemory::~FlashMemory()
{
    clear();
}

void FlashMemory::clear()
{
    Spares::instance().give(std::move(mBytes));
    mBytes = std::vector<uint8_t>();
}

void FlashMemory::allocate()
{
    if (!mBytes.empty())
        return;
    mBytes = Spares::instance().take();
    if (mBytes.empty())
        mBytes.assign(FlashSize, ErasedByte);
}

uint8_t FlashMemory::at(uint32_t address) const
{
    if (mBytes.empty() || address >= FlashSize)
        return ErasedByte;
    return mBytes[address];
}

std::vector<uint8_t> FlashMemory::read(uint32_t address, size_t length) const
{
    const size_t n = clampedLength(address, length);
    if (mBytes.empty())
        return std::vector<uint8_t>(n, ErasedByte);
    return std::vector<uint8_t>(mBytes.begin() + address, mBytes.begin() + address + n);
}

void FlashMemory::erase(uint32_t address, uint32_t size)
{
    if (mBytes.empty())
        return;
    const size_t n = clampedLength(address, size);
    std::fill_n(mBytes.begin() + address, n, ErasedByte);
}

std::optional<uint32_t> FlashMemory::program(uint32_t address, const uint8_t *data, size_t length)
{
    const size_t n = clampedLength(address, length);
    if (n == 0)
        return std::nullopt;
    allocate();
    std::optional<uint32_t> firstDirty;
    for (size_t i = 0; i < n; ++i) {
        uint8_t &cell = mBytes[address + i];
        if (cell != ErasedByte && !firstDirty)
            firstDirty = uint32_t(address + i);
        cell &= data[i];
    }
    return firstDirty;
}

void FlashMemory::overwrite(uint32_t address, const uint8_t *data, size_t length)
{
    const size_t n = clampedLength(address, length);
    if (n == 0)
        return;
    allocate();
    std::copy_n(data, n, mBytes.begin() + address);
}

uint32_t FlashMemory::crc32(uint32_t address, uint32_t length) const
{
    // In place: a copy of a whole image would fault in fresh pages on every verification.
    size_t n = clampedLength(address, length);
    if (!mBytes.empty() && n > 0)
        return crc32Update(0, mBytes.data() + address, n);
    static const std::vector<uint8_t> erased(PageSize, ErasedByte);
    uint32_t crc = 0;
    for (; n > 0; n -= std::min(n, erased.size()))
        crc = crc32Update(crc, erased.data(), std::min(n, erased.size()));
    return crc;
}

bool FlashMemory::isErased(uint32_t address, size_t length) const
{
    if (mBytes.empty())
        return true;
    const size_t n = clampedLength(address, length);
    return std::all_of(
        mBytes.begin() + address, mBytes.begin() + address + n, [](uint8_t b) { return b == ErasedByte; });
}

bool FlashMemory::dump(const std::string &path) const
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file)
        return false;
    if (!mBytes.empty())
        return std::fwrite(mBytes.data(), 1, mBytes.size(), file.get()) == mBytes.size();
    const std::vector<uint8_t> erased(FlashSize, ErasedByte);
    return std::fwrite(erased.data(), 1, erased.size(), file.get()) == erased.size();
}

} // namespace VirtualQpix
