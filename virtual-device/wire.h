#pragma once

// The report layouts as the device firmware sees them, kept apart from the host's protocol code so that
// a misreading on either side shows up as a failed exchange instead of a shared mistake.

#include "virtualqpix.h"

#include <cstdint>

namespace VirtualQpix::Wire {

enum Command : uint8_t {
    EnableFUMode = 0x0A,
    WriteImageHeader = 0x14,
    ConfirmFUMode = 0x46,
    EraseFlashSector = 0x50,
    PgmFlashPage = 0x55,
    WritePageData = 0x58,
    VerifyImageCrc = 0x5F,
    ReadCurrentReport = 0x77,
    ReadFlashStatus = 0xAA,
    SetSerialNumber = 0xF5,
};

// Command report: code, big-endian length and address, payload.
constexpr size_t CodeOffset = 0;
constexpr size_t LengthOffset = 1;
constexpr size_t AddressOffset = 3;
constexpr size_t PayloadOffset = 8;
constexpr size_t PayloadSize = ReportSize - PayloadOffset;

// Status report: little-endian fields.
constexpr size_t EchoOffset = 1;
constexpr size_t StatusOffset = 4;
constexpr size_t CrcOffset = 8;
constexpr size_t Fx3MajorOffset = 12;
constexpr size_t Fx3MinorOffset = 14;
constexpr size_t FpgaMajorOffset = 16;
constexpr size_t FpgaMinorOffset = 18;
constexpr size_t SerialOffset = 21;
constexpr size_t SerialSize = 10;

constexpr uint8_t EchoFUMode = 0x0A;
constexpr uint8_t EchoFlashStatus = 0xAA;
constexpr uint8_t EchoOutsideFUMode = 0x77;
constexpr uint32_t StatusBusy = 1u << 31;
constexpr uint32_t StatusSerialRejected = 1u << 16;

constexpr size_t FuGuardStringSize = 16;
constexpr size_t EraseGuardStringSize = 10;
constexpr size_t ImageHeaderSize = 20;
constexpr uint32_t KindCpu = 0x5555;
constexpr uint32_t KindFpga = 0xAAAA;
// An FPGA image follows its header page.
constexpr uint32_t FpgaImageOffset = PageSize;
constexpr uint32_t PageNumberMask = 0xFFFF;

constexpr uint32_t SectorSize = 64u * 1024u;
constexpr uint32_t BlockSize = 256u * 1024u;
// CPU firmware below this major version erases 64 KiB sectors by number.
constexpr uint16_t FirstBlockEraseMajor = 2;

inline uint16_t be16(const Report &r, size_t offset)
{
    return uint16_t((r[offset] << 8) | r[offset + 1]);
}

inline uint32_t be32(const Report &r, size_t offset)
{
    return (uint32_t(r[offset]) << 24) | (uint32_t(r[offset + 1]) << 16) | (uint32_t(r[offset + 2]) << 8)
        | uint32_t(r[offset + 3]);
}

inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void putLe16(Report &r, size_t offset, uint16_t value)
{
    r[offset] = uint8_t(value);
    r[offset + 1] = uint8_t(value >> 8);
}

inline void putLe32(Report &r, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        r[offset + i] = uint8_t(value >> (8 * i));
}

inline uint8_t code(const Report &r)
{
    return r[CodeOffset];
}

inline uint16_t length(const Report &r)
{
    return be16(r, LengthOffset);
}

inline uint32_t address(const Report &r)
{
    return be32(r, AddressOffset);
}

inline const uint8_t *payload(const Report &r)
{
    return r.data() + PayloadOffset;
}

} // namespace VirtualQpix::Wire
