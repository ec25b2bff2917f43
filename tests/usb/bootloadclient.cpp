// A test helper of the USB suite, never shipped: talks to a boot loader on the bus through Debian's libusb
// as a host program would, so that the gadget's boot loader can be checked apart from the product.
//
//   qpix-test-bootload load IMAGE          every section in requests of at most 4096 bytes, then the start
//   qpix-test-bootload request TYPE REQUEST VALUE INDEX LENGTH   one control transfer (OUT: LENGTH bytes)
//   qpix-test-bootload describe            the device's interfaces: class and number of endpoints
//
// One line per transfer on standard output ("0xa0 0x40000000 4096: ok", "...: LIBUSB_ERROR_PIPE"); exit 0
// when every transfer succeeded, 1 when one failed, 2 on bad arguments, 3 when no boot loader is attached.
#include <libusb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t VendorId = 0x04B4;
constexpr uint16_t ProductId = 0x00F3;
constexpr uint8_t VendorOut = 0x40;
constexpr uint8_t LoadRequest = 0xA0;
constexpr size_t MaxTransfer = 4096;
constexpr unsigned TimeoutMs = 5000;

uint32_t wordAt(const std::vector<uint8_t> &bytes, size_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16
        | uint32_t(bytes[offset + 3]) << 24;
}

bool number(const char *text, unsigned long maximum, unsigned long &value)
{
    errno = 0;
    char *end = nullptr;
    value = std::strtoul(text, &end, 0);
    return errno == 0 && *end == '\0' && *text != '-' && value <= maximum;
}

class BootLoader
{
public:
    ~BootLoader()
    {
        if (mHandle)
            libusb_close(mHandle);
        if (mContext)
            libusb_exit(mContext);
    }

    bool open()
    {
        if (libusb_init(&mContext) != 0)
            return false;
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        for (ssize_t i = 0; i < count && !mHandle; ++i) {
            libusb_device_descriptor descriptor {};
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == VendorId
                && descriptor.idProduct == ProductId) {
                const int status = libusb_open(list[i], &mHandle);
                if (status != 0)
                    std::printf("open: %s\n", libusb_error_name(status));
            }
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        return mHandle != nullptr;
    }

    // True when the transfer went through whole.
    bool transfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data)
    {
        const int status = libusb_control_transfer(
            mHandle, type, request, value, index, data.data(), uint16_t(data.size()), TimeoutMs);
        std::printf("0x%02x 0x%02x 0x%08x %zu: %s\n", type, request, unsigned(value) | unsigned(index) << 16,
            data.size(),
            status < 0                       ? libusb_error_name(status)
                : status == int(data.size()) ? "ok"
                                             : "short");
        std::fflush(stdout);
        return status == int(data.size());
    }

    bool load(uint32_t address, std::vector<uint8_t> data)
    {
        return transfer(VendorOut, LoadRequest, uint16_t(address), uint16_t(address >> 16), std::move(data));
    }

    void describe()
    {
        libusb_config_descriptor *config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(mHandle), &config) != 0) {
            std::printf("no active configuration\n");
            return;
        }
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            for (int alt = 0; alt < config->interface[i].num_altsetting; ++alt) {
                const libusb_interface_descriptor &d = config->interface[i].altsetting[alt];
                std::printf("interface %d class 0x%02x endpoints %d\n", d.bInterfaceNumber, d.bInterfaceClass,
                    d.bNumEndpoints);
            }
        }
        libusb_free_config_descriptor(config);
    }

private:
    libusb_context *mContext = nullptr;
    libusb_device_handle *mHandle = nullptr;
};

// Each section in pieces of at most 4096 bytes, then the entry address with no data.
int loadImage(BootLoader &loader, const char *path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> image {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (image.size() < 12 || image[0] != 'C' || image[1] != 'Y') {
        std::fprintf(stderr, "%s is no boot image\n", path);
        return 2;
    }
    size_t offset = 4;
    while (offset + 8 <= image.size()) {
        const size_t length = size_t(wordAt(image, offset)) * 4;
        const uint32_t address = wordAt(image, offset + 4);
        offset += 8;
        if (length == 0)
            return loader.load(address, {}) ? 0 : 1;
        if (offset + length > image.size())
            break;
        for (size_t done = 0; done < length; done += MaxTransfer) {
            const size_t piece = std::min(MaxTransfer, length - done);
            const auto begin = image.begin() + std::ptrdiff_t(offset + done);
            if (!loader.load(address + uint32_t(done), {begin, begin + std::ptrdiff_t(piece)}))
                return 1;
        }
        offset += length;
    }
    std::fprintf(stderr, "%s ends before its last section\n", path);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    unsigned long values[5] {};
    bool valid = (command == "load" && argc == 3) || (command == "describe" && argc == 2);
    if (command == "request" && argc == 7) {
        const unsigned long maxima[5] {0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF};
        valid = true;
        for (int i = 0; i < 5; ++i)
            valid = number(argv[2 + i], maxima[i], values[i]) && valid;
    }
    if (!valid) {
        std::fprintf(stderr,
            "usage: qpix-test-bootload load IMAGE | request TYPE REQUEST VALUE INDEX LENGTH | describe\n");
        return 2;
    }
    BootLoader loader;
    if (!loader.open()) {
        std::printf("no boot loader %04x:%04x\n", VendorId, ProductId);
        return 3;
    }
    if (command == "describe") {
        loader.describe();
        return 0;
    }
    if (command == "load")
        return loadImage(loader, argv[2]);
    // An IN request reads LENGTH bytes; an OUT request sends LENGTH bytes of a pattern.
    std::vector<uint8_t> data(values[4]);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 3);
    return loader.transfer(uint8_t(values[0]), uint8_t(values[1]), uint16_t(values[2]), uint16_t(values[3]),
               std::move(data))
        ? 0
        : 1;
}
