/* The least a host can do for one update: a plain C program, no framework, that finds one Q-PIX through
 * hidapi's C API and writes a CPU image and then an FPGA image to its flash with the same commands, waits and
 * pauses as qpix-cli. It is the yardstick for the host's work per flash page (bench/host-cost.sh); linked
 * against the virtual Q-PIX in hidapi's place.
 *
 * Usage: qpix-bench-plain-host CPU-IMAGE FPGA-IMAGE; exit status 0 when both images were programmed. */

#include "qpixguards.h"

#include <hidapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A 256-byte page does not fit one report: with 56 payload bytes each it takes five, four full
   ones (224 bytes) and one of 32. CompleteWrite is 65 because hid_write counts the report id byte
   as well. */
enum {
    VendorId = 0x1F6A,
    ProductHdmi = 0x15AD,
    ProductSdi = 0x15AE,
    ReportSize = 64,
    CompleteWrite = ReportSize + 1,
    PayloadOffset = 8,
    PayloadSize = ReportSize - PayloadOffset,
    PageSize = 256,
    HeaderSize = 20,
    PollBudget = 1000,
    ReadTimeoutMs = 500,
    MaxExpiredReads = 8,
    FullPagePauseMs = 2,
    PartialPagePauseMs = 15,
    HeaderPagePauseMs = 3,
};

enum {
    CmdEnableFUMode = 0x0A,
    CmdWriteImageHeader = 0x14,
    CmdConfirmFUMode = 0x46,
    CmdEraseFlashSector = 0x50,
    CmdPgmFlashPage = 0x55,
    CmdWritePageData = 0x58,
    CmdVerifyImageCrc = 0x5F,
    CmdReadCurrentReport = 0x77,
    CmdReadFlashStatus = 0xAA,
};

/* Expected in byte 1 of an answer, which tells a reply to the poll from another report. */
enum { EchoFUMode = 0x0A, EchoFlashStatus = 0xAA };

/* Top bit of the little-endian status word, so it arrives as bit 7 of answer[7]. */
static const uint32_t StatusBusy = 0x80000000u;
static const uint32_t KindCpu = 0x5555;
static const uint32_t KindFpga = 0xAAAA;
static const uint32_t CpuFlashAddress = 0;
/* A multiple of 64 KiB (block 6) but not of 256 KiB, so eraseArea takes small blocks here under
   either plan. */
static const uint32_t FpgaFlashAddress = 0x60000;
static const uint32_t SmallBlock = 64u * 1024u;
static const uint32_t LargeBlock = 256u * 1024u;

/* Must be null before openQpix runs, whose search stops as soon as this is set. */
static hid_device *device;
/* Overwritten by each read in poll. main takes the firmware version from it after enterFUMode, so
   no other poll may come in between. */
static unsigned char answer[ReportSize];

static uint32_t crcTable[256];

/* Must run before the first crc32 call; until then the table is all zeros. */
static void makeCrcTable(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crcTable[i] = c;
    }
}

/* Reflected CRC-32, one table lookup per byte, starting from all ones and inverted at the end; no
   bytes at all give 0. */
static uint32_t crc32(const unsigned char *data, size_t count)
{
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        r = (r >> 8) ^ crcTable[(r ^ data[i]) & 0xFFu];
    return ~r;
}

/* ms must stay below 1000, since all of it goes into the nanosecond field. A signal that cuts the
   sleep short leaves the remainder in left, and the loop sleeps that too, so the pause is never
   shorter than asked. */
static void pauseMs(int ms)
{
    struct timespec left = {0, ms * 1000000L};
    while (nanosleep(&left, &left) != 0) { }
}

/* Code, big-endian length and address, payload from offset 8; sent as a full report behind report id 0. */
static int sendCommand(int code, unsigned length, uint32_t address, const void *payload, int payloadSize)
{
    unsigned char report[ReportSize + 1];
    memset(report, 0, sizeof report);
    report[1] = (unsigned char)code;
    report[2] = (unsigned char)(length >> 8);
    report[3] = (unsigned char)length;
    report[4] = (unsigned char)(address >> 24);
    report[5] = (unsigned char)(address >> 16);
    report[6] = (unsigned char)(address >> 8);
    report[7] = (unsigned char)address;
    /* The caller keeps payloadSize within PayloadSize (56); nothing here checks it. Bytes past the
       payload stay zero from the memset. */
    if (payloadSize > 0)
        memcpy(report + 1 + PayloadOffset, payload, (size_t)payloadSize);
    return hid_write(device, report, sizeof report) == CompleteWrite ? 0 : -1;
}

/* Built byte by byte, so neither the host's byte order nor the buffer's alignment matters. The
   casts come before the shifts to keep a top byte of 0x80 or more out of the sign bit of an int. */
static uint32_t le32(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16)
        | ((uint32_t)bytes[3] << 24);
}

static uint32_t answerStatus(void)
{
    return le32(answer + 4);
}

enum PollKind { PollFUStatus, PollFlashStatus, PollReady };

/* Judges the report now in answer. PollReady looks at the busy bit alone, while the other two also
   want the matching echo. */
static int passes(enum PollKind kind)
{
    switch (kind) {
    case PollFUStatus:
        return answer[1] == EchoFUMode && answerStatus() == 0;
    case PollFlashStatus:
        return answer[1] == EchoFlashStatus && !(answerStatus() & StatusBusy);
    case PollReady:
        return !(answerStatus() & StatusBusy);
    }
    return 0;
}

/* At most PollBudget - 1 requests; a failed write or read, or a few expired reads, end the wait. */
static int poll(enum PollKind kind)
{
    /* PollFUStatus and PollReady send the same request and differ only in how passes reads the
       answer. */
    const int code = kind == PollFlashStatus ? CmdReadFlashStatus : CmdReadCurrentReport;
    int expired = 0;
    for (int left = PollBudget - 1; left > 0; --left) {
        if (sendCommand(code, 0, 0, NULL, 0) != 0)
            return -1;
        const int n = hid_read_timeout(device, answer, sizeof answer, ReadTimeoutMs);
        if (n < 0)
            return -1;
        /* Expired reads add up over the whole wait and are not reset by an answer, so eight of 500
           ms, about 4 s, end it. A short or not yet passing report costs only one request of the
           budget. */
        if (n == 0 && ++expired >= MaxExpiredReads)
            return -1;
        if (n == ReportSize && passes(kind))
            return 0;
    }
    return -1;
}

/* Enable, wait for the echo with a zero status, then confirm. The confirmation is not polled, so
   answer still holds the FU status when main reads the version from it. */
static int enterFUMode(void)
{
    const int length = sizeof(QPIX_FU_GUARD_STRING);
    if (sendCommand(CmdEnableFUMode, length, QPIX_FU_GUARD_NUMBER, QPIX_FU_GUARD_STRING, length) != 0)
        return -1;
    if (poll(PollFUStatus) != 0)
        return -1;
    return sendCommand(CmdConfirmFUMode, length, QPIX_FU_GUARD_NUMBER, QPIX_FU_GUARD_STRING, length);
}

/* block is an index in units of the erase size, not a byte address, though it travels in the
   address field. */
static int eraseBlock(uint32_t block)
{
    const int length = sizeof(QPIX_ERASE_GUARD_STRING);
    if (sendCommand(CmdEraseFlashSector, length, block, QPIX_ERASE_GUARD_STRING, length) != 0)
        return -1;
    return poll(PollFlashStatus);
}

/* The erase plans of old and new CPU firmware: 64 KiB blocks and one more than the image needs, or the
 * image's own blocks of 256 KiB where its address allows and of 64 KiB otherwise. */
static int eraseArea(uint32_t address, uint32_t length, int legacy)
{
    uint32_t first;
    uint32_t count;
    if (legacy) {
        /* For 100000 bytes at address 0 this plan erases 1 + 2 = 3 blocks of 64 KiB; the other
           rounds up to a single block of 256 KiB. */
        first = address / SmallBlock;
        count = length / SmallBlock + 2;
    } else {
        const uint32_t block = address % LargeBlock == 0 ? LargeBlock : SmallBlock;
        first = address / block;
        count = length / block + (length % block != 0);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (eraseBlock(first + i) != 0)
            return -1;
    }
    return 0;
}

/* Sends the data in chunks at offsets 0, 56, 112 and so on, waits until the device is no longer
   busy, and only then orders the page programmed. The pause that must follow is left to the
   caller, as its length depends on the page. */
static int programPage(uint32_t page, const unsigned char *data, int count)
{
    for (int offset = 0; offset < count; offset += PayloadSize) {
        const int chunk = count - offset < PayloadSize ? count - offset : PayloadSize;
        if (sendCommand(CmdWritePageData, (unsigned)chunk, (uint32_t)offset, data + offset, chunk) != 0)
            return -1;
    }
    if (poll(PollReady) != 0)
        return -1;
    return sendCommand(CmdPgmFlashPage, (unsigned)count, page & 0xFFFFu, NULL, 0);
}

static void putLe32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = (unsigned char)(value >> (8 * i));
}

/* Erase comes first, then the header, then the pages in ascending order, and last the CRC request.
   The first failure ends the sequence and leaves the flash as far as it got. */
static int flashImage(uint32_t kind, const unsigned char *image, uint32_t length, int legacy)
{
    const int fpga = kind == KindFpga;
    const uint32_t address = fpga ? FpgaFlashAddress : CpuFlashAddress;
    unsigned char header[HeaderSize];
    /* Five little-endian words: kind, flash address, length, zero, and the CRC of the image
       without this header. */
    putLe32(header, kind);
    putLe32(header + 4, address);
    putLe32(header + 8, length);
    putLe32(header + 12, 0);
    putLe32(header + 16, crc32(image, length));

    if (eraseArea(address, length, legacy) != 0)
        return -1;
    if (sendCommand(CmdWriteImageHeader, HeaderSize, 0, header, HeaderSize) != 0)
        return -1;
    /* Only the FPGA header gets a flash page of its own, 0x600, so its image begins one page
       later, at 0x601. */
    if (fpga) {
        if (poll(PollReady) != 0
            || sendCommand(CmdPgmFlashPage, HeaderSize, address / PageSize, NULL, 0) != 0)
            return -1;
        pauseMs(HeaderPagePauseMs);
        if (poll(PollReady) != 0)
            return -1;
    }
    uint32_t page = (fpga ? address + PageSize : address) / PageSize;
    uint32_t done = 0;
    /* done never passes length, so the unsigned difference cannot wrap. An image of 1000 bytes
       gives three full pages and leaves 232 bytes for the partial one below. */
    for (; length - done >= PageSize; done += PageSize, ++page) {
        if (programPage(page, image + done, PageSize) != 0)
            return -1;
        pauseMs(FullPagePauseMs);
    }
    if (done < length) {
        if (programPage(page, image + done, (int)(length - done)) != 0)
            return -1;
        pauseMs(PartialPagePauseMs);
    }
    if (length != 0 && poll(PollReady) != 0)
        return -1;
    /* The report's length field has two bytes, hence the mask. The function returns once the
       request is written, without reading an answer. */
    return sendCommand(CmdVerifyImageCrc, length & 0xFFFFu, address + PageSize, NULL, 0);
}

/* The caller frees the buffer. On NULL, length holds nothing usable. */
static unsigned char *readFile(const char *path, uint32_t *length)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return NULL;
    unsigned char *bytes = NULL;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        /* The extra byte keeps the request above zero, so an empty file does not depend on what
           malloc(0) returns. */
        bytes = malloc((size_t)size + 1);
        if (bytes && fread(bytes, 1, (size_t)size, file) != (size_t)size) {
            free(bytes);
            bytes = NULL;
        }
    }
    fclose(file);
    *length = (uint32_t)size;
    return bytes;
}

/* Product id 0 makes hidapi list all products of the vendor. A matching device that fails to open
   leaves device null, and the search goes on to the next. */
static int openQpix(void)
{
    struct hid_device_info *devices = hid_enumerate(VendorId, 0);
    for (struct hid_device_info *info = devices; info && !device; info = info->next) {
        if (info->product_id == ProductHdmi || info->product_id == ProductSdi)
            device = hid_open_path(info->path);
    }
    hid_free_enumeration(devices);
    return device ? 0 : -1;
}

/* Exit status 2 means bad arguments or unreadable images, 3 no device, 1 a failed update. Both
   images are read before the device is touched, so a missing file cannot leave an update half
   done. */
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s CPU-IMAGE FPGA-IMAGE\n", argv[0]);
        return 2;
    }
    uint32_t cpuLength = 0;
    uint32_t fpgaLength = 0;
    unsigned char *cpu = readFile(argv[1], &cpuLength);
    unsigned char *fpga = readFile(argv[2], &fpgaLength);
    if (!cpu || !fpga) {
        fprintf(stderr, "cannot read the images\n");
        return 2;
    }
    makeCrcTable();
    if (hid_init() != 0 || openQpix() != 0) {
        fprintf(stderr, "no Q-PIX\n");
        return 3;
    }
    int result = enterFUMode();
    /* The FU status answer carries the CPU firmware's major version; below 2 it erases 64 KiB sectors. */
    const int legacy = (answer[12] | (answer[13] << 8)) < 2;
    if (result == 0)
        result = flashImage(KindCpu, cpu, cpuLength, legacy);
    /* Runs only after the CPU image went through, in the same FU mode session. */
    if (result == 0)
        result = flashImage(KindFpga, fpga, fpgaLength, legacy);
    hid_close(device);
    hid_exit();
    free(cpu);
    free(fpga);
    fprintf(stderr, result == 0 ? "updated\n" : "update failed\n");
    return result == 0 ? 0 : 1;
}
