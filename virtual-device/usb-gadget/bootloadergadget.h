#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace VirtualQpix::Usb {

// The CPU's ROM boot loader on the bus: a configfs gadget with one FunctionFS function (usb_f_fs), one
// vendor-class interface without endpoints. Its control requests reach this process on the function's ep0
// file, where it answers them one at a time: read the data (which acknowledges it), acknowledge a request
// without data, or stall.
class BootLoaderGadget
{
public:
    BootLoaderGadget(std::string controller, uint16_t vendorId, uint16_t productId);
    ~BootLoaderGadget();
    BootLoaderGadget(const BootLoaderGadget &) = delete;
    BootLoaderGadget &operator=(const BootLoaderGadget &) = delete;

    // Builds the gadget, mounts its FunctionFS and writes the descriptors; not yet bound. The caller holds
    // the controller.
    bool create(std::string &error);
    bool created() const { return mCreated; }
    bool bind(std::string &error);
    bool unbind(std::string &error);
    bool bound() const { return mBound; }
    // Unbinds and takes apart everything create() made; safe to call more than once.
    void remove();
    // What a killed run may have left on the controller: the gadget, its mount.
    static void removeLeftover(const std::string &controller);
    // The gadget's folder name in configfs.
    static std::string gadgetName(const std::string &controller);

    // ep0 of the function, readable when an event waits; -1 before create().
    int eventFd() const { return mEp0; }

    struct Request
    {
        uint8_t requestType = 0;
        uint8_t request = 0;
        uint16_t value = 0;
        uint16_t index = 0;
        uint16_t length = 0;
    };
    // The next control request, if one waits. Every other event (bind, enable, suspend...) is taken and
    // passed over. A request must be answered before the next call.
    std::optional<Request> nextRequest();
    // The data stage of the pending request that sends data to the device; reading it acknowledges it.
    // The number of bytes, or -1 with error set.
    long readData(uint8_t *buffer, size_t length, std::string &error);
    // The status stage of the pending request without data.
    bool acknowledge(std::string &error);
    // The pending request fails with a stall, as FunctionFS does it: I/O in the opposite direction.
    void stall();

    struct HostDevice
    {
        std::string node; // /dev/bus/usb/BBB/DDD
        std::string sysfs; // its USB device in sysfs, named anew at every enumeration
    };
    // The host's USB device of this gadget, empty while the host has not enumerated it. `stale` is one the
    // host has not yet removed after an unbind.
    HostDevice findHostDevice(const HostDevice &stale) const;

private:
    std::string mController;
    uint16_t mVendorId;
    uint16_t mProductId;
    std::string mDirectory;
    std::string mMountPoint;
    int mEp0 = -1;
    bool mCreated = false;
    bool mMounted = false;
    bool mBound = false;
    bool mPendingIn = false; // the pending request reads from the device
};

} // namespace VirtualQpix::Usb
