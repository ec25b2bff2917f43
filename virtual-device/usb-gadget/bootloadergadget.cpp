/*
 * Builds a configfs gadget around one FunctionFS function and carries its control requests between
 * the host and the caller. create() lays out the folder, mounts FunctionFS, opens ep0 and writes
 * descriptors and strings to it; bind() then puts the gadget on the controller. After that
 * nextRequest() yields one request, which has to be finished with readData(), acknowledge() or
 * stall() before the next, because they all work on the one ep0 file. mCreated, mMounted, mBound
 * and mEp0 record how far the setup got, so remove() can undo a partial one.
 */
#include "bootloadergadget.h"

#include "configfsfiles.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace VirtualQpix::Usb {

namespace {

constexpr const char *BootGadgetPrefix = "qpix-boot-";
constexpr const char *Configuration = "configs/c.1";
constexpr const char *UsbDevices = "/sys/bus/usb/devices";
constexpr int MaxPowerMilliamps = 100;
constexpr uint16_t ReleaseNumber = 0x0000; // as the virtual library lists the boot loader

// FunctionFS expects these fields in little-endian order whatever the machine's own, so the bytes
// go out one by one, lowest first: 16 becomes 10 00 00 00 in hex.
void putLe32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

void setLe32(std::vector<uint8_t> &out, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

// One vendor-class interface without endpoints, at full and at high speed. FUNCTIONFS_ALL_CTRL_RECIP:
// the boot loader's requests are addressed to the device, which FunctionFS otherwise stalls before they
// reach this process.
std::vector<uint8_t> descriptors()
{
    const usb_interface_descriptor interface {
        USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 0, USB_CLASS_VENDOR_SPEC, 0, 0, 0
    };
    std::vector<uint8_t> out;
    putLe32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putLe32(out, 0); // the whole length, filled in below
    putLe32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    putLe32(out, 1); // full-speed descriptors
    putLe32(out, 1); // high-speed descriptors
    for (int speed = 0; speed < 2; ++speed) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&interface);
        out.insert(out.end(), bytes, bytes + USB_DT_INTERFACE_SIZE);
    }
    // The length sits right after the 4-byte magic. Five header fields of 4 bytes and two
    // interface descriptors of 9 make 38.
    setLe32(out, 4, uint32_t(out.size()));
    return out;
}

// No string of its own: the interface names none.
std::vector<uint8_t> strings()
{
    std::vector<uint8_t> out;
    putLe32(out, FUNCTIONFS_STRINGS_MAGIC);
    putLe32(out, 16);
    putLe32(out, 0); // strings
    putLe32(out, 0); // languages
    return out;
}

// FunctionFS names its instance after the function folder; its mount is found by that name.
std::string instanceName(const std::string &controller)
{
    // "dummy_udc.0" becomes "qpixboot_dummy_udc_0". create() uses the result for the function
    // folder and as the mount source, and these two must agree.
    std::string name = "qpixboot_" + controller;
    for (char &c : name) {
        if (c == '.' || c == '-')
            c = '_';
    }
    return name;
}

std::string mountPointOf(const std::string &controller)
{
    return runtimeDirectory() + "/ffs-" + controller;
}

// FunctionFS takes each block whole from a single write, so a short count is an error too. It is
// reported as EIO, since errno is not set in that case.
bool writeAllTo(int fd, const std::vector<uint8_t> &bytes, const char *what, std::string &error)
{
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written == ssize_t(bytes.size()))
        return true;
    error = std::string("FunctionFS refused the ") + what + ": " + errnoText(written < 0 ? errno : EIO);
    return false;
}

unsigned hexNumber(const std::string &text)
{
    return unsigned(std::strtoul(text.c_str(), nullptr, 16));
}

} // namespace

BootLoaderGadget::BootLoaderGadget(std::string controller, uint16_t vendorId, uint16_t productId)
    : mController(std::move(controller))
    , mVendorId(vendorId)
    , mProductId(productId)
{ }

BootLoaderGadget::~BootLoaderGadget()
{
    remove();
}

std::string BootLoaderGadget::gadgetName(const std::string &controller)
{
    return BootGadgetPrefix + controller;
}

void BootLoaderGadget::removeLeftover(const std::string &controller)
{
    const std::string directory = std::string(ConfigfsGadgets) + "/" + gadgetName(controller);
    if (exists(directory))
        removeGadgetDirectory(directory);
    const std::string mountPoint = mountPointOf(controller);
    // MNT_DETACH takes the mount out of the tree even while something still has it open, and the
    // call merely fails if nothing is mounted. rmdir has to follow, since a mount point in use
    // cannot be removed.
    if (exists(mountPoint)) {
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        ::rmdir(mountPoint.c_str());
    }
}

bool BootLoaderGadget::create(std::string &error)
{
    if (mCreated)
        return true;
    removeLeftover(mController);
    mDirectory = std::string(ConfigfsGadgets) + "/" + gadgetName(mController);
    mMountPoint = mountPointOf(mController);
    if (!makeDirectory(mDirectory, error))
        return false;
    // Set as soon as the folder exists: remove() does nothing without it, and the failures below
    // rely on remove() to clear up.
    mCreated = true;
    const std::string instance = instanceName(mController);
    const std::string function = mDirectory + "/functions/ffs." + instance;
    const std::string config = mDirectory + "/" + Configuration;
    const bool made = writeText(mDirectory + "/idVendor", hex4(mVendorId), error)
        && writeText(mDirectory + "/idProduct", hex4(mProductId), error)
        && writeText(mDirectory + "/bcdDevice", hex4(ReleaseNumber), error)
        && writeText(mDirectory + "/bcdUSB", "0x0200", error) && makeDirectory(config, error)
        && writeText(config + "/MaxPower", std::to_string(MaxPowerMilliamps), error);
    if (!made) {
        remove();
        return false;
    }
    if (!makeDirectory(function, error)) {
        error += " (is usb_f_fs loaded?)";
        remove();
        return false;
    }
    if (::mkdir(mMountPoint.c_str(), 0700) != 0 && errno != EEXIST) {
        error = mMountPoint + ": " + errnoText(errno);
        remove();
        return false;
    }
    // The function folder must exist by now, because mounting looks the instance up by name and
    // fails when there is none.
    if (::mount(instance.c_str(), mMountPoint.c_str(), "functionfs", 0, nullptr) != 0) {
        error = "cannot mount FunctionFS " + instance + " on " + mMountPoint + ": " + errnoText(errno);
        remove();
        return false;
    }
    mMounted = true;
    const std::string ep0 = mMountPoint + "/ep0";
    mEp0 = ::open(ep0.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (mEp0 < 0) {
        error = ep0 + ": " + errnoText(errno);
        remove();
        return false;
    }
    // The function is ready, and the gadget may be bound, once both are written.
    if (!writeAllTo(mEp0, descriptors(), "descriptors", error)
        || !writeAllTo(mEp0, strings(), "strings", error)) {
        remove();
        return false;
    }
    // The link puts the function into the configuration. Without it the configuration would be
    // empty and the kernel would refuse to bind the gadget.
    const std::string link = config + "/ffs." + instance;
    if (::symlink(function.c_str(), link.c_str()) != 0) {
        error = link + ": " + errnoText(errno);
        remove();
        return false;
    }
    return true;
}

bool BootLoaderGadget::bind(std::string &error)
{
    if (mBound)
        return true;
    if (!mCreated) {
        error = "the boot loader's gadget is not made";
        return false;
    }
    if (!writeText(mDirectory + "/UDC", mController, error))
        return false;
    mBound = true;
    return true;
}

bool BootLoaderGadget::unbind(std::string &error)
{
    if (!mBound)
        return true;
    if (!writeText(mDirectory + "/UDC", "\n", error))
        return false;
    mBound = false;
    return true;
}

// Undoes create() from any stage it reached: each step checks its own flag or may fail without
// harm to the next. The flags are reset at the end, so create() can start afresh.
void BootLoaderGadget::remove()
{
    if (!mCreated)
        return;
    std::string ignored;
    unbind(ignored);
    // Closing ep0 first: FunctionFS lets go of the function only then.
    if (mEp0 >= 0) {
        ::close(mEp0);
        mEp0 = -1;
    }
    if (mMounted) {
        ::umount2(mMountPoint.c_str(), MNT_DETACH);
        mMounted = false;
    }
    ::rmdir(mMountPoint.c_str());
    removeGadgetDirectory(mDirectory);
    mCreated = false;
    mBound = false;
}

std::optional<BootLoaderGadget::Request> BootLoaderGadget::nextRequest()
{
    // Goes round again after signals, abandoned requests and events other than SETUP. An empty ep0
    // (EAGAIN, as it is opened non-blocking), another error or a short read ends the search
    // without a request.
    while (mEp0 >= 0) {
        // One event at a time: after a SETUP event the next read is its data stage, not an event.
        usb_functionfs_event event {};
        const ssize_t count = ::read(mEp0, &event, sizeof event);
        if (count < 0 && (errno == EINTR || errno == EIDRM))
            continue; // EIDRM: a request the host gave up on, superseded by a newer one
        if (count != ssize_t(sizeof event))
            return std::nullopt;
        if (event.type != FUNCTIONFS_SETUP)
            continue;
        Request request;
        request.requestType = event.u.setup.bRequestType;
        request.request = event.u.setup.bRequest;
        request.value = le16toh(event.u.setup.wValue);
        request.index = le16toh(event.u.setup.wIndex);
        request.length = le16toh(event.u.setup.wLength);
        // The top bit of bRequestType gives the direction: 0xc0 sets mPendingIn, 0x40 clears it.
        // stall() needs it to choose the wrong direction on purpose.
        mPendingIn = (request.requestType & USB_DIR_IN) != 0;
        return request;
    }
    return std::nullopt;
}

// Repeats only after a signal, and the count may be smaller than length. Call it once per request,
// since a read after the data stage would take the next event instead.
long BootLoaderGadget::readData(uint8_t *buffer, size_t length, std::string &error)
{
    for (;;) {
        const ssize_t count = ::read(mEp0, buffer, length);
        if (count >= 0)
            return long(count);
        if (errno == EINTR)
            continue;
        error = "reading the request's data: " + errnoText(errno);
        return -1;
    }
}

// A read of zero bytes completes the status stage of a host-to-device request. No data is stored,
// so the null buffer is never touched.
bool BootLoaderGadget::acknowledge(std::string &error)
{
    for (;;) {
        if (::read(mEp0, nullptr, 0) >= 0)
            return true;
        if (errno == EINTR)
            continue;
        error = "acknowledging the request: " + errnoText(errno);
        return false;
    }
}

void BootLoaderGadget::stall()
{
    // FunctionFS answers I/O against the request's direction with a stall (and EL2HLT).
    uint8_t byte = 0;
    // The byte never reaches the host: the call fails with EL2HLT once the stall is made, and that
    // ends the loop. Only a signal repeats it.
    if (mPendingIn) {
        while (::read(mEp0, &byte, 1) < 0 && errno == EINTR) { }
    } else {
        while (::write(mEp0, &byte, 1) < 0 && errno == EINTR) { }
    }
}

BootLoaderGadget::HostDevice BootLoaderGadget::findHostDevice(const HostDevice &stale) const
{
    // With a dummy controller the mark keeps out devices of the same ids behind another
    // controller. Other controllers give an empty mark, and the ids alone decide.
    const std::string mark = hostControllerMark(mController);
    for (const std::string &name : entries(UsbDevices)) {
        const std::string device = std::string(UsbDevices) + "/" + name;
        if (!exists(device + "/idVendor"))
            continue; // an interface
        const std::string path = resolved(device);
        if (path.empty() || (!mark.empty() && path.find(mark) == std::string::npos))
            continue;
        if (hexNumber(readText(device + "/idVendor")) != mVendorId
            || hexNumber(readText(device + "/idProduct")) != mProductId)
            continue;
        // busnum 1 and devnum 7 give /dev/bus/usb/001/007. The remainder keeps each number to
        // three digits, so the text fits the buffer.
        char node[40];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
            unsigned(std::strtoul(readText(device + "/busnum").c_str(), nullptr, 10)) % 1000,
            unsigned(std::strtoul(readText(device + "/devnum").c_str(), nullptr, 10)) % 1000);
        // Both must match for a device to be passed over: one that is back at the same sysfs path
        // with a new device number is accepted.
        if (node == stale.node && path == stale.sysfs)
            continue;
        return {node, path};
    }
    return {};
}

} // namespace VirtualQpix::Usb
