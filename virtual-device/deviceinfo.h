#pragma once

#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace VirtualQpix {

struct Config;
struct PhysicalDevice;

// A record laid out as hidapi's, allocated the C way so that hid_free_enumeration frees it.
hid_device_info *newDeviceInfo(const PhysicalDevice &device, int interfaceNumber, const Config &config);

// UTF-8 as wide characters, as hidapi hands USB strings over; a malformed sequence becomes U+FFFD.
std::wstring wideFromUtf8(const std::string &text);
void freeDeviceInfo(hid_device_info *info);

} // namespace VirtualQpix
