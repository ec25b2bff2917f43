#pragma once

#include <cstdint>

// Versions of the firmware images built into the program; the resource names follow them.
namespace CarriedFirmware {
constexpr uint32_t CpuMajor = 1;
constexpr uint32_t CpuMinor = 2;
constexpr uint32_t FpgaMajor = 1;
constexpr uint32_t FpgaMinor = 9;
} // namespace CarriedFirmware
