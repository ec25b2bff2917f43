// Talks to whatever answers hidapi's calls; under LD_PRELOAD that is the virtual Q-PIX.
//   qpix-preload-probe identify [traffic-log]   the product's own identify and current-report path
//   qpix-preload-probe hidapi [keep-open]       hidapi's C API alone, as any other program would call it
#include "commands.h"
#include "currentreport.h"
#include "identify.h"
#include "winhid.h"

#include <QFile>

#include <hidapi.h>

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
    if (hidDevice.open(WinHID::VendorId, quint16(identity.value)) != 0 || enterFUMode() != 0
        || readCurrentReport(ReportReadBudget) != 0) {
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

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    const char *option = argc > 2 ? argv[2] : nullptr;
    if (std::strcmp(mode, "identify") == 0)
        return identifyThroughProduct(option);
    if (std::strcmp(mode, "hidapi") == 0)
        return talkThroughHidapi(option && std::strcmp(option, "keep-open") == 0);
    std::fprintf(stderr, "usage: %s identify [traffic-log] | hidapi [keep-open]\n", argv[0]);
    return 2;
}
