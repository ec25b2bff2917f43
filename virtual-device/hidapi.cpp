// hidapi's C API, answered by the virtual bus. Exported under hidapi's own names so the library can stand in
// for libhidapi at link time or through LD_PRELOAD; no call ever reaches a real hidapi.

#pragma GCC visibility push(default)
#include <hidapi.h>
#pragma GCC visibility pop

#include "bus.h"
#include "deviceinfo.h"

#include <cwchar>

using VirtualQpix::Bus;

namespace {

constexpr wchar_t NotSupported[] = L"Not supported by the virtual Q-PIX";
constexpr wchar_t IndexedStringNotSupported[] = L"hid_get_indexed_string: not supported by hidraw";
constexpr wchar_t ZeroBuffer[] = L"Zero buffer/length";

// Lives at file scope because hid_version() hands out its address. The numbers are those of the
// hidapi header this was built with.
const hid_api_version ApiVersion = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};

// Shared by the string getters. A missing source gives an empty string and success; only a missing
// or zero-length buffer is an error. maxlen counts wide characters, the terminator included.
int copyString(hid_device *dev, const wchar_t *source, wchar_t *string, size_t maxlen)
{
    if (!string || maxlen == 0)
        return Bus::instance().unsupported(dev, ZeroBuffer);
    std::wcsncpy(string, source ? source : L"", maxlen);
    // wcsncpy leaves out the terminator when the source fills the buffer. With maxlen 4, "ABCDEF"
    // ends up as "ABC".
    string[maxlen - 1] = L'\0';
    return 0;
}

} // namespace

extern "C" {

int hid_init(void)
{
    Bus::instance();
    return 0;
}

// Tears nothing down: handles that are still open and the bus itself stay as they are.
int hid_exit(void)
{
    return 0;
}

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    return Bus::instance().enumerate(vendor_id, product_id);
}

void hid_free_enumeration(hid_device_info *devs)
{
    while (devs) {
        // Read before the node is freed, as devs may not be touched afterwards. A NULL list simply
        // skips the loop.
        hid_device_info *next = devs->next;
        VirtualQpix::freeDeviceInfo(devs);
        devs = next;
    }
}

hid_device *hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t *serial_number)
{
    return Bus::instance().open(vendor_id, product_id, serial_number);
}

hid_device *hid_open_path(const char *path)
{
    return Bus::instance().openPath(path);
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    return Bus::instance().write(dev, data, length);
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    return Bus::instance().read(dev, data, length, milliseconds);
}

int hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    // Has no timeout to pass on, so how long this waits is left to the bus.
    return Bus::instance().read(dev, data, length);
}

int hid_set_nonblocking(hid_device *dev, int nonblock)
{
    // Any non-zero value, not just 1, switches the mode on.
    return Bus::instance().setNonBlocking(dev, nonblock != 0);
}

int hid_send_feature_report(hid_device *dev, const unsigned char *, size_t)
{
    // The caller's buffer is left untouched; only the message goes to the bus, along with the
    // handle it concerns.
    return Bus::instance().unsupported(dev, NotSupported);
}

int hid_get_feature_report(hid_device *dev, unsigned char *, size_t)
{
    return Bus::instance().unsupported(dev, NotSupported);
}

int hid_get_input_report(hid_device *dev, unsigned char *, size_t)
{
    return Bus::instance().unsupported(dev, NotSupported);
}

void hid_close(hid_device *dev)
{
    Bus::instance().close(dev);
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    // dev must be an open handle, because it is read here before the bus is asked for anything. A
    // device without info yields an empty string instead of an error.
    return copyString(dev, dev->info ? dev->info->manufacturer_string : nullptr, string, maxlen);
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copyString(dev, dev->info ? dev->info->product_string : nullptr, string, maxlen);
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copyString(dev, dev->info ? dev->info->serial_number : nullptr, string, maxlen);
}

hid_device_info *hid_get_device_info(hid_device *dev)
{
    // The handle's own record, not a copy: the caller must not pass it to hid_free_enumeration().
    return dev->info;
}

int hid_get_indexed_string(hid_device *dev, int, wchar_t *, size_t)
{
    return Bus::instance().unsupported(dev, IndexedStringNotSupported);
}

const wchar_t *hid_error(hid_device *dev)
{
    // hidapi callers pass NULL to ask about a call that gave them no handle, such as a failed
    // hid_open(); it reaches the bus as it is.
    return Bus::instance().error(dev);
}

const hid_api_version *hid_version(void)
{
    return &ApiVersion;
}

const char *hid_version_str(void)
{
    // Comes from the same header as ApiVersion, so the text and the numbers agree.
    return HID_API_VERSION_STR;
}

} // extern "C"
