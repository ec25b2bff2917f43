#pragma once

#include "bootloader.h"
#include "devicemodel.h"
#include "faultplan.h"
#include "nodefiles.h"
#include "trafficlog.h"
#include "virtualqpix.h"

#include <hidapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VirtualQpix {

constexpr uint8_t HomeBusNumber = 1;
// The bus of another controller, where an `elsewhere` start brings the Q-PIX up.
constexpr uint8_t OtherBusNumber = 2;

// One device on the virtual USB bus. A new generation begins at every unplug and when a boot loader starts
// an image; handles of an older one are dead.
struct PhysicalDevice
{
    PhysicalDevice(size_t index, uint16_t productId, int interfaces, const Config *config)
        : index(index)
        , interfaces(interfaces)
        , portNumber(uint8_t(index + 1))
        , model(config, productId, index)
        , bootLoader(config, index)
    { }

    // What hidapi lists: the model's id, or the product a foreign start brought up.
    uint16_t productId() const { return foreignProductId ? foreignProductId : model.productId(); }

    size_t index;
    int interfaces;
    // Where it is on the bus: unit N on port N + 1 of bus 1, unless a start brought it up elsewhere.
    uint8_t busNumber = HomeBusNumber;
    uint8_t portNumber;
    bool present = true;
    uint64_t generation = 0;
    DeviceModel model;
    BootLoader bootLoader;
    bool asBootLoader = false; // the CPU's ROM runs: listed by libusb, not by hidapi
    bool hung = false; // swallows every report, until `unstall` or its next power-on
    // A started image enumerates Config::bootAppearMs after its start (read when asked, so a test may change
    // it meanwhile); until then the device is on neither list.
    std::optional<std::chrono::steady_clock::time_point> startedAt;
    bool vanished = false; // started, and nothing ever came up
    uint16_t foreignProductId = 0;
};

} // namespace VirtualQpix

// libusb's opaque types, ours to define. A device is what one listing saw; it goes stale with the
// generation it was listed in.
struct libusb_context
{
    int unused = 0;
};

struct libusb_device
{
    std::shared_ptr<VirtualQpix::PhysicalDevice> device;
    uint64_t generation = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;
    uint8_t busNumber = 0;
    uint8_t portNumber = 0;
    uint8_t address = 0;
    int references = 0; // under the bus lock
};

struct libusb_device_handle
{
    libusb_device *device = nullptr; // holds a reference
};

// hidapi's opaque handle, ours to define.
struct hid_device_
{
    std::shared_ptr<VirtualQpix::PhysicalDevice> device;
    int interfaceNumber = 0;
    uint64_t generation = 0;
    bool nonBlocking = false;
    std::deque<VirtualQpix::Report> queue; // the input reports not yet read
    std::wstring lastError;
    hid_device_info *info = nullptr;
};

namespace VirtualQpix {

// The virtual USB bus: devices, open handles, faults and the traffic log, all under one lock.
// Never destroyed, so hidapi calls from static destructors at process exit stay safe.
class Bus
{
public:
    static Bus &instance();

    // hidapi side
    hid_device_info *enumerate(unsigned short vendorId, unsigned short productId);
    hid_device *open(unsigned short vendorId, unsigned short productId, const wchar_t *serial);
    hid_device *openPath(const char *path);
    int write(hid_device *handle, const unsigned char *data, size_t length);
    int read(hid_device *handle, unsigned char *data, size_t length, int milliseconds);
    // hid_read: waits or not as the handle's blocking mode says.
    int read(hid_device *handle, unsigned char *data, size_t length);
    int setNonBlocking(hid_device *handle, bool nonBlocking);
    int unsupported(hid_device *handle, const wchar_t *what);
    void close(hid_device *handle);
    const wchar_t *error(hid_device *handle);
    void setGlobalError(const wchar_t *text);

    // libusb side: the few calls of a repair through the CPU's boot loader
    long usbDeviceList(libusb_device ***list);
    void usbFreeDeviceList(libusb_device **list, bool unreference);
    libusb_device *usbReference(libusb_device *device);
    void usbUnreference(libusb_device *device);
    int usbOpen(libusb_device *device, libusb_device_handle **handle);
    void usbClose(libusb_device_handle *handle);
    int usbControlTransfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
        uint16_t index, unsigned char *data, uint16_t length);

    // control side
    void reset(const Config &config);
    Config config();
    void unplug();
    void plug();
    // One unit alone; false when there is no such unit.
    bool unplugUnit(size_t index);
    bool plugUnit(size_t index);
    // An unplugged unit replaced by a fresh one of the configuration; false when there is no such unit or it
    // is on the bus.
    bool renewUnit(size_t index);
    void setStalled(bool stalled);
    void setDevices(DeviceSet devices);
    void addDevice(uint16_t productId);
    void queueInputReport(const Report &report, size_t device);
    template<typename Change>
    void changeConfig(Change change)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        change(mConfig);
    }
    size_t deviceCount();
    State state(size_t device);
    std::vector<uint8_t> readFlash(uint32_t address, size_t length, size_t device);
    void writeFlash(uint32_t address, const std::vector<uint8_t> &data, size_t device);
    bool flashErased(uint32_t address, size_t length, size_t device);
    std::vector<TrafficEntry> traffic();
    void clearTraffic();
    std::optional<std::chrono::steady_clock::time_point> faultTime();
    void dumpFlash();

private:
    Bus();
    void resetLocked(const Config &config);
    void buildDevices(DeviceSet devices);
    // The serial number and firmware that the configuration gives a unit beyond its model.
    void configureUnitLocked(PhysicalDevice &device);
    // Its node file comes with the caller's next syncNodesLocked().
    void addDeviceLocked(uint16_t productId, int interfaces);
    void retireDevicesLocked();
    void syncNodesLocked();
    void unplugLocked();
    // Listed by hidapi as a Q-PIX.
    bool visible(const PhysicalDevice &device) const
    {
        return device.present && mAppeared && !device.asBootLoader && !device.startedAt && !device.vanished;
    }
    // Power-on at plug-in: the boot loader runs when the flash holds no CPU image.
    void powerOnLocked(PhysicalDevice &device);
    // Started images whose time has come enumerate now; checked lazily, no thread needed.
    void settleLocked();
    void unplugDeviceLocked(PhysicalDevice &device);
    void unreferenceLocked(libusb_device *device);
    bool usbAlive(const libusb_device *device) const
    {
        return device->device->present && device->generation == device->device->generation;
    }
    void bootStartedLocked(PhysicalDevice &device, BootLoader::Start outcome);
    bool alive(const hid_device *handle) const;
    hid_device *newHandle(const std::shared_ptr<PhysicalDevice> &device, int interfaceNumber);
    // The open refused as hidraw refuses an account without access to the node.
    hid_device *refuseOpenLocked(const std::string &path);
    int fail(hid_device *handle, const wchar_t *text);
    // A report's latency, counted from `since`; returns with the lock released.
    void pauseUnlocked(std::unique_lock<std::mutex> &lock, std::chrono::steady_clock::time_point since);
    // False when the report was lost instead of reaching the device.
    bool deliver(hid_device *handle, const Report &report);
    void deliverToModel(hid_device *handle, const Report &report);
    // On the units the plan hits: the fault unit alone when one is set, else every device.
    void takeEffectLocked(const FaultPlan::Effects &effects);
    void faultFired();
    void queueAnswerLocked(PhysicalDevice &device, const Report &answer);
    // Every unit's flash to its file, or only this one's.
    void dumpFlashLocked(const PhysicalDevice *only = nullptr);
    PhysicalDevice *deviceAt(size_t index);

    std::mutex mMutex;
    std::condition_variable mChanged;
    Config mConfig; // the models point here, so it is assigned, never replaced
    std::vector<std::shared_ptr<PhysicalDevice>> mDevices;
    DeviceSet mBuilt = DeviceSet::None; // what mDevices were built as
    std::set<hid_device *> mHandles;
    TrafficLog mTraffic;
    NodeFiles mNodes;
    std::wstring mGlobalError;
    bool mStalled = false;
    bool mAppeared = true;
    uint64_t mEnumerations = 0;
    uint64_t mWriteCalls = 0;
    FaultPlan mPlan {&mConfig};
    std::optional<std::chrono::steady_clock::time_point> mFaultTime;
};

} // namespace VirtualQpix
