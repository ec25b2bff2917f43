/*
 * Keeps a flash in separately allocated blocks and applies the NOR rules to it: programming ANDs
 * new bytes into the old ones, erasing sets them to 0xFF, and a block without storage reads as
 * erased. Operations on an address range go through forEachPiece, which cuts the range at block
 * borders and clips it at the end of the flash, so each callback deals with one block. block()
 * looks a block up without allocating; writableBlock() allocates, on behalf of program and
 * overwrite. The checksum is the common reflected CRC-32, built so that it can be continued from
 * piece to piece.
 */
#include "flashmemory.h"

#include "virtualqpix.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace VirtualQpix {

namespace {

constexpr uint8_t ErasedByte = 0xFF;
constexpr uint32_t CrcPolynomialReflected = 0xEDB88320u;

bool allErased(const uint8_t *bytes, size_t count)
{
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == ErasedByte; });
}

// Bytes of [address, address + length) that lie inside the flash.
size_t clampedLength(uint32_t address, size_t length)
{
    // Tested first because the subtraction below is unsigned: an address past the end would wrap
    // to a huge length.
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
            // Entry 128 shows the steps: seven shifts bring 0x80 down to 1, and the eighth drops
            // that bit and XORs the polynomial in, so t[128] is 0xEDB88320.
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
    // Inverting here and again on return lets calls chain: a previous value of 0 gives the
    // all-ones start, and passing the last result carries on as if the buffers were one. With
    // length 0 the previous value comes back unchanged.
    uint32_t r = ~previous;
    for (size_t i = 0; i < length; ++i)
        r = (r >> 8) ^ table[(r ^ data[i]) & 0xFFu];
    return ~r;
}

FlashMemory::~FlashMemory() = default;

void FlashMemory::clear()
{
    mBlocks.clear();
}

template<typename Visit>
void FlashMemory::forEachPiece(uint32_t address, size_t length, Visit visit)
{
    const size_t n = clampedLength(address, length);
    // Address 4090 with length 10 gives two pieces: 6 bytes at offset 4090 of block 0, then 4
    // bytes at offset 0 of block 1.
    for (size_t done = 0; done < n;) {
        const uint32_t at = uint32_t(address + done);
        const uint32_t offset = at % BlockSize;
        const size_t count = std::min<size_t>(BlockSize - offset, n - done);
        visit(done, at / BlockSize, offset, count);
        done += count;
    }
}

const FlashMemory::Block &FlashMemory::erasedBlock()
{
    static const Block erased = [] {
        Block bytes;
        bytes.fill(ErasedByte);
        return bytes;
    }();
    return erased;
}

const FlashMemory::Block *FlashMemory::block(uint32_t index) const
{
    // The vector is empty until the first write and again after clear(), hence the check against
    // its size.
    return index < mBlocks.size() ? mBlocks[index].get() : nullptr;
}

FlashMemory::Block &FlashMemory::writableBlock(uint32_t index)
{
    // One pointer per block, set up in full so that any index inside the flash is valid from then
    // on.
    if (mBlocks.empty())
        mBlocks.resize(FlashSize / BlockSize);
    std::unique_ptr<Block> &bytes = mBlocks[index];
    // The new block must start as all ones: bytes around the written range have to read erased,
    // and program() can only clear bits.
    if (!bytes)
        bytes = std::make_unique<Block>(erasedBlock());
    return *bytes;
}

uint8_t FlashMemory::at(uint32_t address) const
{
    const Block *bytes = address < FlashSize ? block(address / BlockSize) : nullptr;
    return bytes ? (*bytes)[address % BlockSize] : ErasedByte;
}

std::vector<uint8_t> FlashMemory::read(uint32_t address, size_t length) const
{
    // Shorter than asked for when the range runs past the end of the flash. Blocks without storage
    // need no copy, since the result already holds 0xFF.
    std::vector<uint8_t> result(clampedLength(address, length), ErasedByte);
    forEachPiece(address, length, [&](size_t done, uint32_t index, uint32_t offset, size_t count) {
        if (const Block *bytes = block(index))
            std::copy_n(bytes->begin() + offset, count, result.begin() + done);
    });
    return result;
}

void FlashMemory::erase(uint32_t address, uint32_t size)
{
    forEachPiece(address, size, [this](size_t, uint32_t index, uint32_t offset, size_t count) {
        if (!block(index))
            return;
        // Only a piece covering its whole block frees the storage. After a partial erase the block
        // stays allocated, even if all its bytes are now 0xFF.
        if (count == BlockSize)
            mBlocks[index].reset();
        else
            std::fill_n(mBlocks[index]->begin() + offset, count, ErasedByte);
    });
}

std::optional<uint32_t> FlashMemory::program(uint32_t address, const uint8_t *data, size_t length)
{
    std::optional<uint32_t> firstDirty;
    forEachPiece(address, length, [&](size_t done, uint32_t index, uint32_t offset, size_t count) {
        uint8_t *cells = writableBlock(index).data() + offset;
        for (size_t i = 0; i < count; ++i) {
            // Looks at the old value, so this must come before the AND. A cell counts even if the
            // new data leaves it unchanged; 0xF0 programmed with 0x3C is reported and becomes
            // 0x30.
            if (cells[i] != ErasedByte && !firstDirty)
                firstDirty = uint32_t(address + done + i);
            cells[i] &= data[done + i];
        }
    });
    return firstDirty;
}

void FlashMemory::overwrite(uint32_t address, const uint8_t *data, size_t length)
{
    // Replaces the bytes without the AND, so unlike program() it can also turn cleared bits back
    // into ones.
    forEachPiece(address, length, [&](size_t done, uint32_t index, uint32_t offset, size_t count) {
        const uint8_t *from = data + done;
        // A whole flash loaded from a file is mostly erased; those blocks stay unallocated.
        if (count == BlockSize && allErased(from, count)) {
            if (block(index))
                mBlocks[index].reset();
            return;
        }
        std::copy_n(from, count, writableBlock(index).data() + offset);
    });
}

uint32_t FlashMemory::crc32(uint32_t address, uint32_t length) const
{
    uint32_t crc = 0;
    forEachPiece(address, length, [&](size_t, uint32_t index, uint32_t offset, size_t count) {
        const Block *bytes = block(index);
        crc = crc32Update(crc, (bytes ? bytes : &erasedBlock())->data() + offset, count);
    });
    return crc;
}

bool FlashMemory::isErased(uint32_t address, size_t length) const
{
    bool erased = true;
    forEachPiece(address, length, [&](size_t, uint32_t index, uint32_t offset, size_t count) {
        const Block *bytes = block(index);
        // A piece cannot end the walk early, so after the first programmed byte the remaining
        // pieces skip the comparison. An empty range counts as erased.
        if (erased && bytes)
            erased = allErased(bytes->data() + offset, count);
    });
    return erased;
}

bool FlashMemory::dump(const std::string &path) const
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file)
        return false;
    // Blocks without storage are written out as 0xFF, so a complete dump has the full size of the
    // flash.
    for (uint32_t index = 0; index < FlashSize / BlockSize; ++index) {
        const Block *bytes = block(index);
        if (std::fwrite((bytes ? bytes : &erasedBlock())->data(), 1, BlockSize, file.get()) != BlockSize)
            return false;
    }
    return true;
}

} // namespace VirtualQpix
