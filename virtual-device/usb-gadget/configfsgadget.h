#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VirtualQpix::Usb {

struct Identity
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// One USB HID gadget in configfs: device descriptor, strings, one configuration with one HID function of
// 64-byte reports. Bound to its device controller it is plugged in; unbound, unplugged.
class ConfigfsGadget
{
public:
    ConfigfsGadget(std::string controller, Identity identity, bool outEndpoint);
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget &) = delete;
    ConfigfsGadget &operator=(const ConfigfsGadget &) = delete;

    // Takes the controller for this process and builds the gadget, replacing one a killed run left behind.
    bool create(std::string &error);
    // While unbound: the device comes back as another product.
    bool setProduct(uint16_t productId, const std::string &product, std::string &error);
    bool bind(std::string &error);
    bool unbind(std::string &error);
    // Unbinds and removes everything create() made; safe to call more than once.
    void remove();

    // The gadget side's character device (/dev/hidgN), opened non-blocking; -1 with error set on failure.
    int openFunctionNode(std::string &error);
    struct HostNode
    {
        std::string node; // /dev/hidrawN
        std::string hidDevice; // its HID device in sysfs, named anew at every enumeration
    };
    // The host side's hidraw node of this gadget, empty while the host has not enumerated it. A node whose
    // HID device is `stale` is one the host has not yet removed after an unplug.
    HostNode findHostNode(const std::string &stale) const;

    const std::string &controller() const { return mController; }
    uint16_t productId() const { return mIdentity.productId; }
    bool bound() const { return mBound; }

private:
    std::string mController;
    Identity mIdentity;
    bool mOutEndpoint;
    std::string mDirectory;
    std::string mNodePath; // a node of our own when /dev has none for the function
    int mLockFd = -1;
    bool mCreated = false;
    bool mBound = false;
};

// Where configfs keeps USB gadgets; empty with a reason when configfs or libcomposite is missing.
std::string gadgetRoot(std::string &error);
// The device controllers (/sys/class/udc) in natural order: dummy_udc.2 before dummy_udc.10.
std::vector<std::string> deviceControllers();
// True when no gadget binds the controller and no other run of this program holds it.
bool controllerFree(const std::string &controller);

} // namespace VirtualQpix::Usb
