/*
 * Fills a hidapi device record for one simulated unit and frees it again. The record owns its
 * struct and each of its strings as separate C heap blocks, so the two functions must stay in
 * step: a string added to one has to be freed in the other.
 */
#include "deviceinfo.h"

#include "bus.h"
#include "nodefiles.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace VirtualQpix {

namespace {

constexpr unsigned short ReleaseNumber = 0x0100;
constexpr unsigned short VendorUsagePage = 0xFF00;
constexpr unsigned short VendorUsage = 0x0001;
constexpr const wchar_t *Manufacturer = L"ODREX";

const wchar_t *productName(uint16_t productId)
{
    switch (productId) {
    case HdmiProductId:
        return L"Q-PIX HDMI";
    case SdiProductId:
        return L"Q-PIX SDI";
    default:
        return L"Q-PIX";
    }
}

wchar_t *duplicate(const std::wstring &text)
{
    return wcsdup(text.c_str());
}

} // namespace

hid_device_info *newDeviceInfo(const PhysicalDevice &device, int interfaceNumber)
{
    // Zeroed memory means that a field not set below reads as 0 or null.
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    const std::string serial = device.model.serialText();
    info->path = strdup(devicePath(device.index, interfaceNumber).c_str());
    info->vendor_id = VendorId;
    info->product_id = device.productId();
    // Widens the serial one char at a time, without decoding any multi-byte encoding.
    info->serial_number = duplicate(std::wstring(serial.begin(), serial.end()));
    info->release_number = ReleaseNumber;
    info->manufacturer_string = duplicate(Manufacturer);
    info->product_string = duplicate(productName(device.productId()));
    info->usage_page = VendorUsagePage;
    info->usage = VendorUsage;
    info->interface_number = interfaceNumber;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// Frees one record and does not follow next, so code that frees a list must save next before each
// call. A string that is null is fine, as free() accepts it.
void freeDeviceInfo(hid_device_info *info)
{
    if (!info)
        return;
    std::free(info->path);
    std::free(info->serial_number);
    std::free(info->manufacturer_string);
    std::free(info->product_string);
    std::free(info);
}

} // namespace VirtualQpix
