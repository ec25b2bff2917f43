#pragma once

#include "devicemodel.h"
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

// One device on the virtual USB bus. A new generation begins at every unplug; handles of an older one are
// dead.
struct PhysicalDevice
{
    PhysicalDevice(size_t index, uint16_t productId, int interfaces, const Config *config)
        : index(index)
        , interfaces(interfaces)
        , model(config, productId)
    { }

    size_t index;
    int interfaces;
    bool present = true;
    uint64_t generation = 0;
    DeviceModel model;
};

} // namespace VirtualQpix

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

    // control side
    void reset(const Config &config);
    Config config();
    void unplug();
    void plug();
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
    void addDeviceLocked(uint16_t productId, int interfaces);
    void retireDevicesLocked();
    void syncNodesLocked();
    void unplugLocked();
    bool visible(const PhysicalDevice &device) const { return device.present && mAppeared; }
    bool alive(const hid_device *handle) const;
    hid_device *newHandle(const std::shared_ptr<PhysicalDevice> &device, int interfaceNumber);
    // The open refused as hidraw refuses an account without access to the node.
    hid_device *refuseOpenLocked(const std::string &path);
    int fail(hid_device *handle, const wchar_t *text);
    // False when the report unplugged the device instead of reaching it.
    bool deliver(hid_device *handle, const Report &report);
    void afterOutputReport(PhysicalDevice *device = nullptr);
    bool deliverToModel(hid_device *handle, const Report &report);
    // The unplug of a fault: the fault unit alone when one is set, else every device.
    void faultUnplugLocked(PhysicalDevice &device);
    void faultFired();
    void queueAnswerLocked(PhysicalDevice &device, const Report &answer);
    // Every unit's flash to its file, or only this one's.
    void dumpFlashLocked(const PhysicalDevice *only = nullptr);
    PhysicalDevice *deviceAt(size_t index);

    std::mutex mMutex;
    std::condition_variable mChanged;
    Config mConfig; // the models point here, so it is assigned, never replaced
    std::vector<std::shared_ptr<PhysicalDevice>> mDevices;
    std::set<hid_device *> mHandles;
    TrafficLog mTraffic;
    NodeFiles mNodes;
    std::wstring mGlobalError;
    bool mStalled = false;
    bool mAppeared = true;
    bool mSecondDeviceAdded = false;
    uint64_t mEnumerations = 0;
    uint64_t mWriteCalls = 0;
    uint64_t mOutputReports = 0;
    uint64_t mFaultReports = 0; // of the fault unit only, when one is set
    uint64_t mPagePrograms = 0;
    std::optional<std::chrono::steady_clock::time_point> mFaultTime;
    bool mReportFaultDone = false;
};

} // namespace VirtualQpix
