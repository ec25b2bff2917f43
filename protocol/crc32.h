#pragma once

#include <cstddef>
#include <cstdint>

// Standard CRC-32 (IEEE 802.3, zlib). Chains: pass the previous result, 0 to begin.
uint32_t crc32Update(uint32_t previous, const void *data, size_t count);
