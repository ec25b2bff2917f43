/* A program linked to the system hidapi, run by the tests with the virtual Q-PIX preloaded. */
#include <hidapi.h>

#include <stdio.h>
#include <string.h>

enum {
    ReportSize = 64,
    ReadTimeoutMs = 2000,
    VendorId = 0x1F6A,
    HdmiProductId = 0x15AD,
    ReadCurrentReport = 0x77
};

int main(int argc, char **argv)
{
    int records = 0;
    struct hid_device_info *devices = hid_enumerate(VendorId, 0);
    for (struct hid_device_info *d = devices; d; d = d->next)
        ++records;
    hid_free_enumeration(devices);

    unsigned char buffer[ReportSize + 1] = {0, ReadCurrentReport};
    hid_device *handle = hid_open(VendorId, HdmiProductId, NULL);
    const int written = handle ? hid_write(handle, buffer, 2) : -2;
    const int read = handle ? hid_read_timeout(handle, buffer, sizeof buffer, ReadTimeoutMs) : -2;
    printf("records=%d write=%d read=%d echo=0x%02x\n", records, written, read, buffer[1]);
    /* Leaving the handle open shows that the flash still reaches its file at exit. */
    if (handle && !(argc > 1 && strcmp(argv[1], "keep-open") == 0))
        hid_close(handle);
    return 0;
}
