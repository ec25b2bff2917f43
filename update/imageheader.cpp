/*
 * Serialises the header record by shifting, so the host's byte order plays no part: flash address
 * 0x60000 becomes 00 00 06 00.
 */
#include "imageheader.h"

#include <cstddef>

ImageHeaderRecord ImageHeader;

std::array<uint8_t, ImageHeaderRecord::Size> ImageHeaderRecord::bytes() const
{
    std::array<uint8_t, Size> out {};
    const uint32_t words[] = {kind, flashAddress, length, reserved, crc};
    std::size_t at = 0;
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8)
            out[at++] = uint8_t(word >> shift);
    }
    return out;
}
