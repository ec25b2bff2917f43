/*
 * Builds and frees the hidapi records that describe one interface of a virtual device. Each string
 * in a record is its own C allocation, owned by that record and released with it. The product name
 * comes from the configuration when it sets one, decoded from UTF-8, and otherwise from the
 * product id.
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

std::wstring wideFromUtf8(const std::string &text)
{
    constexpr wchar_t Replacement = 0xFFFD;
    std::wstring wide;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = uint8_t(text[i]);
        // How many continuation bytes follow, and the lead's bits of the code point.
        size_t extra = 0;
        uint32_t codePoint = lead;
        bool valid = true;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            // A lead of 0xC3 leaves 3 here; a following 0xA9 adds 0x29, so the loop gives 3 * 64 +
            // 0x29 = 0xE9.
            codePoint = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = lead & 0x07u;
        } else {
            valid = lead < 0x80;
        }
        // The last continuation byte must exist before the loop reads the first, so text cut off
        // mid-sequence is not read past its end.
        valid = valid && i + extra < text.size();
        for (size_t k = 1; valid && k <= extra; ++k) {
            const auto next = uint8_t(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        wide += valid ? wchar_t(codePoint) : Replacement;
        // A bad sequence advances by one byte only and the rest is judged afresh: E2 82 41 gives
        // two replacements, then the letter A.
        i += valid ? extra + 1 : 1;
    }
    return wide;
}

hid_device_info *newDeviceInfo(const PhysicalDevice &device, int interfaceNumber, const Config &config)
{
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    const std::string serial = device.model.serialText();
    info->path = strdup(devicePath(device.index, interfaceNumber).c_str());
    info->vendor_id = VendorId;
    info->product_id = device.productId();
    // Widened char by char, without the UTF-8 decoding the configured product string gets.
    info->serial_number = duplicate(std::wstring(serial.begin(), serial.end()));
    info->release_number = ReleaseNumber;
    info->manufacturer_string = duplicate(Manufacturer);
    info->product_string = config.productString.empty() ? duplicate(productName(device.productId()))
                                                        : duplicate(wideFromUtf8(config.productString));
    info->usage_page = VendorUsagePage;
    info->usage = VendorUsage;
    info->interface_number = interfaceNumber;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// Does not follow next, so whoever walks a list must read next before freeing a record.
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
