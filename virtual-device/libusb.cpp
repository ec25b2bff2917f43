// The few libusb-1.0 calls of a repair through the CPU's boot loader, answered by the virtual bus. Exported
// under libusb's own names, so the library stands in for libusb at link time or through LD_PRELOAD; nothing
// else of libusb is provided, and no call ever reaches a real libusb.

#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include "bus.h"

using VirtualQpix::Bus;

namespace {

// One libusb result code with its symbolic name and readable text. The strings are literals, so
// the pointers given to callers stay valid for the whole run.
struct ErrorText
{
    int code;
    const char *name;
    const char *description;
};

constexpr ErrorText Errors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/output error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error (the request was stalled)"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", "Interrupted"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED", "Not supported"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

// Searches by code instead of indexing, because the codes are negative and LIBUSB_ERROR_OTHER lies
// apart from the others. Returns nullptr for a code outside the table, such as a positive byte
// count, and the callers then supply their own fallback text.
const ErrorText *errorText(int code)
{
    for (const ErrorText &error : Errors) {
        if (error.code == code)
            return &error;
    }
    return nullptr;
}

} // namespace

extern "C" {

int libusb_init(libusb_context **ctx)
{
    Bus::instance();
    // libusb lets callers pass NULL to use its default context; nothing is allocated then.
    // Otherwise the caller owns the new context and gives it back through libusb_exit().
    if (ctx)
        *ctx = new libusb_context;
    return LIBUSB_SUCCESS;
}

// Without a context (NULL) there is nothing to free: no state hangs off one.
void libusb_exit(libusb_context *ctx)
{
    delete ctx;
}

const char *libusb_error_name(int errcode)
{
    const ErrorText *error = errorText(errcode);
    return error ? error->name : "**UNKNOWN**";
}

const char *libusb_strerror(int errcode)
{
    const ErrorText *error = errorText(errcode);
    return error ? error->description : "Unknown error";
}

ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    // The bus fills in the list and its result is returned as it is; by libusb's convention that
    // is the number of devices or a negative error code. The list goes back through
    // libusb_free_device_list().
    return Bus::instance().usbDeviceList(list);
}

void libusb_free_device_list(libusb_device **list, int unref_devices)
{
    // By libusb's rules, a caller who lets the references go here but keeps using a device must
    // first take its own with libusb_ref_device().
    Bus::instance().usbFreeDeviceList(list, unref_devices != 0);
}

libusb_device *libusb_ref_device(libusb_device *dev)
{
    return Bus::instance().usbReference(dev);
}

void libusb_unref_device(libusb_device *dev)
{
    Bus::instance().usbUnreference(dev);
}

int libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    *desc = libusb_device_descriptor {};
    // The fields not set below stay zero from the reset above. For the string indexes, zero means
    // in USB that the device offers no such string.
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    // Binary-coded decimal: 0x0200 stands for USB 2.0.
    desc->bcdUSB = 0x0200;
    // Leaves the device class to be stated by each interface.
    desc->bDeviceClass = LIBUSB_CLASS_PER_INTERFACE;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->vendorId;
    desc->idProduct = dev->productId;
    desc->bcdDevice = dev->release;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device *dev)
{
    // Reads the device directly, so dev must be a valid pointer to which the caller still holds a
    // reference.
    return dev->busNumber;
}

int libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len)
{
    if (!dev || !port_numbers)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The path is one port long, so room for one entry is enough; a length of 0 or less gives the
    // overflow error.
    if (port_numbers_len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->portNumber;
    // The number of entries written: the device appears to sit directly on a port of its bus, with
    // no hub between.
    return 1;
}

uint8_t libusb_get_device_address(libusb_device *dev)
{
    return dev->address;
}

int libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    return Bus::instance().usbOpen(dev, dev_handle);
}

void libusb_close(libusb_device_handle *dev_handle)
{
    Bus::instance().usbClose(dev_handle);
}

libusb_device *libusb_get_device(libusb_device_handle *dev_handle)
{
    // Adds no reference, so the caller must not drop one for it; to keep the device beyond the
    // handle, it has to take its own.
    return dev_handle->device;
}

// The model answers at once, so the timeout (0: none) never runs out.
int libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type, uint8_t bRequest,
    uint16_t wValue, uint16_t wIndex, unsigned char *data, uint16_t wLength, unsigned int)
{
    // The bus's result goes back unchanged, whether byte count or error code. The direction of the
    // data is part of request_type, so one buffer serves both ways.
    return Bus::instance().usbControlTransfer(
        dev_handle, request_type, bRequest, wValue, wIndex, data, wLength);
}

} // extern "C"
