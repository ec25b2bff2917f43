#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t ImageKindCpu = 0x5555;
constexpr uint32_t ImageKindFpga = 0xAAAA;
constexpr uint32_t CpuFlashAddress = 0;
constexpr uint32_t FpgaFlashAddress = 0x60000;
// The size of the staging buffer, and so the largest image the device can be given.
constexpr uint32_t MaxImageSize = 16u * 1024 * 1024;

// Describes the staged image; sent to the device as the image header.
struct ImageHeaderRecord
{
    static constexpr int Size = 20;

    uint32_t kind = 0;
    uint32_t flashAddress = 0;
    uint32_t length = 0;
    uint32_t reserved = 0;
    uint32_t crc = 0;

    // The five words, each least significant byte first, as the device expects them.
    std::array<uint8_t, Size> bytes() const;
};

static_assert(sizeof(ImageHeaderRecord) == ImageHeaderRecord::Size, "the header record must stay five words");

// The one staged image of the process; written by staging, read by the update thread after its start.
extern ImageHeaderRecord ImageHeader;
