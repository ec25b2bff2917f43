#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VirtualQpix {

// 16 MiB of NOR flash: erased bytes read 0xFF, programming only clears bits. Allocated on first change, from
// the bytes of a flash destroyed earlier where there is one.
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
    void allocate();
    std::vector<uint8_t> mBytes;
};

uint32_t crc32Update(uint32_t previous, const uint8_t *data, size_t length);

} // namespace VirtualQpix
