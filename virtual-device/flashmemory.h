#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VirtualQpix {

// 16 MiB of NOR flash: erased bytes read 0xFF, programming only clears bits. Held in 4 KiB blocks, each
// allocated when first programmed and dropped again when erased whole, so a unit costs the host about the
// size of the images written to it, not the size of its flash.
class FlashMemory
{
public:
    FlashMemory() = default;
    ~FlashMemory();
    FlashMemory(const FlashMemory &) = delete;
    FlashMemory &operator=(const FlashMemory &) = delete;

    std::vector<uint8_t> read(uint32_t address, size_t length) const;
    uint8_t at(uint32_t address) const;
    void erase(uint32_t address, uint32_t size);
    // Returns the first address that did not hold 0xFF before, if any.
    std::optional<uint32_t> program(uint32_t address, const uint8_t *data, size_t length);
    void overwrite(uint32_t address, const uint8_t *data, size_t length);
    uint32_t crc32(uint32_t address, uint32_t length) const;
    bool isErased(uint32_t address, size_t length) const;
    bool dump(const std::string &path) const;
    void clear();

private:
    static constexpr uint32_t BlockSize = 4096;
    using Block = std::array<uint8_t, BlockSize>;

    // Calls visit(offset into the range, block index, offset in the block, bytes) for each piece of
    // [address, address + length) that lies within the flash, in order.
    template<typename Visit>
    static void forEachPiece(uint32_t address, size_t length, Visit visit);
    static const Block &erasedBlock();
    // nullptr for a block that reads erased.
    const Block *block(uint32_t index) const;
    Block &writableBlock(uint32_t index);

    std::vector<std::unique_ptr<Block>> mBlocks;
};

uint32_t crc32Update(uint32_t previous, const uint8_t *data, size_t length);

} // namespace VirtualQpix
