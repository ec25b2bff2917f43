#pragma once

#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace VirtualQpix {

struct PhysicalDevice;

// A record laid out as hidapi's, allocated the C way so that hid_free_enumeration frees it.
hid_device_info *newDeviceInfo(const PhysicalDevice &device, int interfaceNumber);
void freeDeviceInfo(hid_device_info *info);

} // namespace VirtualQpix
