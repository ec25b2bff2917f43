/*
 * Presents a HID device to a host through configfs and finds both ends of it: the gadget's own
 * hidg node and the host's hidraw node. create() takes the controller's lock, clears leftovers,
 * writes the identity and the HID function and links it in; bind() then connects it, and
 * openFunctionNode() and findHostNode() look up the two nodes. mIdentity serves both sides: it is
 * written into configfs and later compared with what the host shows. The lock outlasts remove()
 * and is let go by the destructor.
 */
#include "configfsgadget.h"

#include "bootloadergadget.h"
#include "configfsfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VirtualQpix::Usb {

namespace {

// One 64-byte input report and one 64-byte output report, no report ids, on the vendor page 0xFF00.
constexpr unsigned char ReportDescriptor[]
    = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95,
        0x40, 0x81, 0x02, 0x09, 0x03, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xc0};
static_assert(sizeof ReportDescriptor == 34, "the descriptor the device carries is 34 bytes long");

constexpr const char *HidrawClass = "/sys/class/hidraw";
constexpr const char *Function = "functions/hid.qpix";
constexpr const char *Configuration = "configs/c.1";
constexpr const char *GadgetPrefix = "qpix-";
constexpr int MaxPowerMilliamps = 100;

std::string lockPath(const std::string &controller)
{
    return runtimeDirectory() + "/" + controller + ".lock";
}

// Compares runs of digits as numbers, so "dummy_udc.2" comes before "dummy_udc.10" although '2' is
// greater than '1'. Equal names give false both ways, as std::sort requires.
bool naturalLess(const std::string &a, const std::string &b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i]))
            && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
                ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
                ++endB;
            const unsigned long numberA = std::strtoul(a.substr(i, endA - i).c_str(), nullptr, 10);
            const unsigned long numberB = std::strtoul(b.substr(j, endB - j).c_str(), nullptr, 10);
            if (numberA != numberB)
                return numberA < numberB;
            // Each index moves past its own run, as equal numbers can differ in length, like "01"
            // and "1".
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one name has run out here, and the one with less left comes first: "udc" before
    // "udc1".
    return a.size() - i < b.size() - j;
}

} // namespace

std::string gadgetRoot(std::string &error)
{
    struct stat info
    {
    };
    if (::stat(ConfigfsGadgets, &info) == 0 && S_ISDIR(info.st_mode))
        return ConfigfsGadgets;
    error = std::string(ConfigfsGadgets)
        + " is missing: load the modules and mount configfs first (modprobe dummy_hcd libcomposite "
          "usb_f_hid; "
          "mount -t configfs none /sys/kernel/config)";
    return std::string();
}

std::vector<std::string> deviceControllers()
{
    std::vector<std::string> names = entries(Controllers);
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

// The answer is a snapshot: the trial lock is dropped on close, so another process may take the
// controller before create() asks for it. flock conflicts between separate opens even within one
// process, so a controller held by a ConfigfsGadget of this process also counts as taken.
bool controllerFree(const std::string &controller)
{
    const int fd = ::open(lockPath(controller).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (held)
            return false;
    }
    for (const std::string &gadget : entries(ConfigfsGadgets)) {
        // Our own names: left behind by a run that was killed, and replaced by the next.
        if (gadget != GadgetPrefix + controller && gadget != BootLoaderGadget::gadgetName(controller)
            && readText(std::string(ConfigfsGadgets) + "/" + gadget + "/UDC") == controller)
            return false;
    }
    return true;
}

ConfigfsGadget::ConfigfsGadget(std::string controller, Identity identity, bool outEndpoint)
    : mController(std::move(controller))
    , mIdentity(std::move(identity))
    , mOutEndpoint(outEndpoint)
{ }

// The lock goes last, so that no other process starts on the controller while its gadget is still
// being taken apart.
ConfigfsGadget::~ConfigfsGadget()
{
    remove();
    if (mLockFd >= 0)
        ::close(mLockFd);
}

bool ConfigfsGadget::create(std::string &error)
{
    const std::string root = gadgetRoot(error);
    if (root.empty())
        return false;
    if (!exists(std::string(Controllers) + "/" + mController)) {
        error = "no device controller " + mController + " in " + Controllers;
        return false;
    }
    // Taken before anything is removed: the leftovers cleared below have the same names as another
    // process's live gadget, and only the lock tells the two apart. The kernel drops it when its
    // holder dies, so a killed run does not block the next.
    mLockFd = ::open(lockPath(mController).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (mLockFd < 0 || ::flock(mLockFd, LOCK_EX | LOCK_NB) != 0) {
        error = mController + " is held by another qpix-usb-gadget (" + lockPath(mController) + ")";
        return false;
    }
    mDirectory = root + "/" + GadgetPrefix + mController;
    if (exists(mDirectory))
        removeGadgetDirectory(mDirectory);
    BootLoaderGadget::removeLeftover(mController);
    if (!makeDirectory(mDirectory, error))
        return false;
    mCreated = true;

    const std::string strings = mDirectory + "/strings/" + English;
    const std::string config = mDirectory + "/" + Configuration;
    const std::string function = mDirectory + "/" + Function;
    // The order counts: a folder has to be made before its files, and the HID function accepts its
    // settings only while no configuration links to it, so the link comes afterwards. The first
    // failure skips the rest and leaves its path in error.
    const bool made = writeText(mDirectory + "/idVendor", hex4(mIdentity.vendorId), error)
        && writeText(mDirectory + "/idProduct", hex4(mIdentity.productId), error)
        && writeText(mDirectory + "/bcdDevice", hex4(mIdentity.release), error)
        && writeText(mDirectory + "/bcdUSB", "0x0200", error) && makeDirectory(strings, error)
        && writeText(strings + "/manufacturer", mIdentity.manufacturer, error)
        && writeText(strings + "/product", mIdentity.product, error)
        && writeText(strings + "/serialnumber", mIdentity.serial, error) && makeDirectory(config, error)
        && writeText(config + "/MaxPower", std::to_string(MaxPowerMilliamps), error)
        && makeDirectory(config + "/strings/" + English, error)
        && writeText(config + "/strings/" + English + "/configuration", mIdentity.product, error)
        && makeDirectory(function, error) && writeText(function + "/protocol", "0", error)
        && writeText(function + "/subclass", "0", error)
        && writeText(function + "/report_length", "64", error)
        && writeFile(function + "/report_desc", ReportDescriptor, sizeof ReportDescriptor, error)
        && (mOutEndpoint || writeText(function + "/no_out_endpoint", "1", error));
    // The hint is meant for the function folder alone: makeDirectory() puts the path into error,
    // and the folder is then absent. A refused attribute in an existing folder gets no hint.
    if (!made) {
        // usb_f_hid numbers its functions hidg0 to hidg3 and makes no fifth.
        if (error.find("hid.qpix") != std::string::npos && !exists(function))
            error += error.find(errnoText(ENODEV)) != std::string::npos
                ? " (usb_f_hid serves at most four HID gadgets at once)"
                : " (is usb_f_hid loaded?)";
        remove();
        return false;
    }
    const std::string link = config + "/hid.qpix";
    if (::symlink(function.c_str(), link.c_str()) != 0) {
        error = link + ": " + errnoText(errno);
        remove();
        return false;
    }
    return true;
}

bool ConfigfsGadget::setProduct(uint16_t productId, const std::string &product, std::string &error)
{
    // The host reads ids and strings when it enumerates the gadget, so a change has to wait for
    // unbind() and shows at the next bind().
    if (mBound) {
        error = "the product id of a bound gadget cannot change";
        return false;
    }
    const std::string strings = mDirectory + "/strings/" + English;
    if (!writeText(mDirectory + "/idProduct", hex4(productId), error)
        || !writeText(strings + "/product", product, error)
        || !writeText(
            mDirectory + "/" + Configuration + "/strings/" + English + "/configuration", product, error))
        return false;
    // Updated after all three writes, because findHostNode() compares the host's product id with
    // this copy.
    mIdentity.productId = productId;
    mIdentity.product = product;
    return true;
}

bool ConfigfsGadget::bind(std::string &error)
{
    if (mBound)
        return true;
    // The cause is recognised by its text, since writeText() hands back no errno.
    if (!writeText(mDirectory + "/UDC", mController, error)) {
        if (error.find(errnoText(EBUSY)) != std::string::npos)
            error += " (another gadget is bound to " + mController + ")";
        return false;
    }
    mBound = true;
    return true;
}

bool ConfigfsGadget::unbind(std::string &error)
{
    if (!mBound)
        return true;
    // An empty line unbinds: the host sees the device disconnect.
    if (!writeText(mDirectory + "/UDC", "\n", error))
        return false;
    mBound = false;
    return true;
}

// Needs no unbind() first, as removeGadgetDirectory() empties UDC itself. A second call finds the
// flag and the node path cleared and does nothing.
void ConfigfsGadget::remove()
{
    if (mCreated) {
        removeGadgetDirectory(mDirectory);
        mCreated = false;
        mBound = false;
    }
    if (!mNodePath.empty()) {
        ::unlink(mNodePath.c_str());
        mNodePath.clear();
    }
}

// The function's dev file holds "major:minor", so "236:1" leads to /dev/hidg1. The descriptor
// belongs to the caller: this object keeps no copy and does not close it.
int ConfigfsGadget::openFunctionNode(std::string &error)
{
    unsigned major = 0;
    unsigned minor = 0;
    const std::string dev = readText(mDirectory + "/" + Function + "/dev");
    if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) {
        error = "cannot read the HID function's device number from " + mDirectory + "/" + Function + "/dev";
        return -1;
    }
    const dev_t number = makedev(major, minor);
    std::string path = "/dev/hidg" + std::to_string(minor);
    struct stat info
    {
    };
    // Without devtmpfs /dev has no such node, or one of another number: make our own.
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != number) {
        // A node left here by an earlier run would make mknod fail with EEXIST, so it is unlinked
        // first. mNodePath is set only for a node made here, which keeps remove() from deleting
        // one that belongs to /dev.
        path = runtimeDirectory() + "/hidg-" + mController;
        ::unlink(path.c_str());
        if (::mknod(path.c_str(), S_IFCHR | 0600, number) != 0) {
            error = "cannot make the device node " + path + ": " + errnoText(errno);
            return -1;
        }
        mNodePath = path;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        error = path + ": " + errnoText(errno);
    return fd;
}

ConfigfsGadget::HostNode ConfigfsGadget::findHostNode(const std::string &stale) const
{
    const std::string mark = hostControllerMark(mController);
    for (const std::string &name : entries(HidrawClass)) {
        const std::string hidDevice = resolved(std::string(HidrawClass) + "/" + name + "/device");
        if (hidDevice.empty() || hidDevice == stale
            || (!mark.empty() && hidDevice.find(mark) == std::string::npos))
            continue;
        // The HID device is named bus:vendor:product.instance, e.g. 0003:1F6A:15AD.0001.
        unsigned bus = 0;
        unsigned vendor = 0;
        unsigned product = 0;
        // "0003:1F6A:15AD.0001" yields vendor 0x1f6a and product 0x15ad, and scanning stops at the
        // dot. The bus number is read but not compared.
        const std::string base = hidDevice.substr(hidDevice.rfind('/') + 1);
        if (std::sscanf(base.c_str(), "%x:%x:%x", &bus, &vendor, &product) != 3
            || vendor != mIdentity.vendorId || product != mIdentity.productId)
            continue;
        // Climbs from the HID device past the USB interface, which has no idVendor, to the USB
        // device, which has one. Its serial number then tells apart gadgets that share the same
        // ids.
        std::string usbDevice = parent(hidDevice);
        while (!usbDevice.empty() && !exists(usbDevice + "/idVendor"))
            usbDevice = parent(usbDevice);
        if (usbDevice.empty() || readText(usbDevice + "/serial") != mIdentity.serial)
            continue;
        // The resolved path is what a later call can take as stale, to pass over this device while
        // it lingers after an unbind.
        return {"/dev/" + name, hidDevice};
    }
    return {};
}

} // namespace VirtualQpix::Usb
