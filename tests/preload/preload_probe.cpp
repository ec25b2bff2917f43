// Talks to whatever answers hidapi's and libusb's calls; under LD_PRELOAD that is the virtual Q-PIX.
//   qpix-preload-probe identify [traffic-log]   the product's own identify and current-report path
//   qpix-preload-probe hidapi [keep-open]       hidapi's C API alone, as any other program would call it
//   qpix-preload-probe libusb                   libusb's calls of a repair: list, open, one load and a start
#include "commands.h"
#include "currentreport.h"
#include "identify.h"
#include "winhid.h"

#include <QFile>

#include <hidapi.h>
#include <libusb.h>

#include <cstdio>
#include <cstring>

namespace {

int identifyThroughProduct(const char *logPath)
{
    // The log is appended to; start from an empty one so an earlier run cannot pass this one.
    if (logPath)
        QFile::remove(QString::fromLocal8Bit(logPath));
    const DeviceIdentity identity = identifyDevice(IdentifyVariant::Monitor);
    if (!identity.found) {
        std::printf("no device (code %d)\n", identity.value);
        return 1;
    }
    if (hidDevice.open(WinHID::VendorId, quint16(identity.value)) != 0 || enterFUMode(processChannel()) != 0
        || readCurrentReport(processChannel(), ReportReadBudget) != 0) {
        std::printf("device did not answer\n");
        return 1;
    }
    std::printf("model %x cpu %u.%u fpga %u.%u serial %s", unsigned(identity.value), currentReport.fx3Major(),
        currentReport.fx3Minor(), currentReport.fpgaMajor(), currentReport.fpgaMinor(),
        currentReport.serialNumber().constData());

    // The out-of-process traffic log shows the FU-mode request as sent.
    if (logPath) {
        QFile log(QString::fromLocal8Bit(logPath));
        if (log.open(QIODevice::ReadOnly) && log.readAll().contains("enableFUMode"))
            std::printf(" traffic ok");
    }
    std::printf("\n");
    return 0;
}

// Written from the report layout, not the product's encoder, so it checks the preload on its own.
int talkThroughHidapi(bool keepOpen)
{
    enum {
        ReportSize = 64,
        ReadTimeoutMs = 2000,
        VendorId = 0x1F6A,
        HdmiProductId = 0x15AD,
        ReadCurrentReport = 0x77
    };

    int records = 0;
    hid_device_info *devices = hid_enumerate(VendorId, 0);
    for (hid_device_info *d = devices; d; d = d->next)
        ++records;
    hid_free_enumeration(devices);

    unsigned char buffer[ReportSize + 1] = {0, ReadCurrentReport};
    hid_device *handle = hid_open(VendorId, HdmiProductId, nullptr);
    const int written = handle ? hid_write(handle, buffer, 2) : -2;
    const int read = handle ? hid_read_timeout(handle, buffer, sizeof buffer, ReadTimeoutMs) : -2;
    std::printf("records=%d write=%d read=%d echo=0x%02x\n", records, written, read, buffer[1]);
    // Leaving the handle open shows that the flash still reaches its file at exit.
    if (handle && !keepOpen)
        hid_close(handle);
    return 0;
}

// Every device libusb lists as "vid:pid usb:bus-port", then a load and a start sent to the first boot loader.
int talkThroughLibusb()
{
    enum { BootVendorId = 0x04B4, BootProductId = 0x00F3, Load = 0xA0, Vendor = 0x40, TimeoutMs = 1000 };
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0) {
        std::printf("no libusb\n");
        return 1;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor {};
        libusb_get_device_descriptor(list[i], &descriptor);
        uint8_t ports[7] = {};
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        std::printf("%04x:%04x usb:%u-%u%s ", descriptor.idVendor, descriptor.idProduct,
            libusb_get_bus_number(list[i]), depth > 0 ? ports[0] : 0, depth > 1 ? "..." : "");
        if (!handle && descriptor.idVendor == BootVendorId && descriptor.idProduct == BootProductId
            && libusb_open(list[i], &handle) != 0)
            handle = nullptr;
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    if (handle) {
        unsigned char word[4] = {0x01, 0x02, 0x03, 0x04};
        const int load = libusb_control_transfer(handle, Vendor, Load, 0x3000, 0x4000, word, 4, TimeoutMs);
        const int start
            = libusb_control_transfer(handle, Vendor, Load, 0x3000, 0x4000, nullptr, 0, TimeoutMs);
        std::printf("load=%d start=%d", load, start);
        libusb_close(handle);
    }
    std::printf("\n");
    libusb_exit(context);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    const char *option = argc > 2 ? argv[2] : nullptr;
    if (std::strcmp(mode, "identify") == 0)
        return identifyThroughProduct(option);
    if (std::strcmp(mode, "hidapi") == 0)
        return talkThroughHidapi(option && std::strcmp(option, "keep-open") == 0);
    if (std::strcmp(mode, "libusb") == 0)
        return talkThroughLibusb();
    std::fprintf(stderr, "usage: %s identify [traffic-log] | hidapi [keep-open] | libusb\n", argv[0]);
    return 2;
}
