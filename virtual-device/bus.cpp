/*
 * Simulates a USB bus behind hidapi-like calls, with one process-wide Bus that guards its devices,
 * handles and faults with mMutex. A report passes from write() to deliver(), where the fault plan
 * decides its fate, and on to the device model, whose answer is queued on open handles for read()
 * to collect. Unplugging raises a device's generation, which leaves its older handles dead for
 * good. The methods named Locked, and helpers such as alive(), fail() and deliver(), work under
 * their caller's lock. Code that changes which devices can be seen must call syncNodesLocked()
 * afterwards.
 */
#include "bus.h"

#include "controlfile.h"
#include "deviceinfo.h"
#include "nodefiles.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace VirtualQpix {

namespace {

// hidraw keeps this many unread input reports per open handle and drops newer ones.
constexpr size_t MaxQueuedReports = 64;

using Clock = std::chrono::steady_clock;

// A report's latency runs from the start of its call, so the bus's own work is part of it, not added to it.
// It ends on time: a plain sleep wakes tens of microseconds late, now and then far later, and every report
// would pay that, so the last stretch is spun; a latency shorter than that stretch is spun whole.
constexpr std::chrono::microseconds SpunStretch(200);

// For a deadline 1000 us away it sleeps about 800 us and spins the rest. A deadline already past
// returns at once.
void pauseUntil(Clock::time_point deadline)
{
    if (Clock::now() < deadline - SpunStretch)
        std::this_thread::sleep_until(deadline - SpunStretch);
    while (Clock::now() < deadline) { }
}

// A list shorter than the number of units is fine: with one entry, unit 0 takes it and unit 1 gets
// the common version.
Version unitVersion(const std::vector<Version> &perUnit, Version otherwise, int unit)
{
    return size_t(unit) < perUnit.size() ? perUnit[size_t(unit)] : otherwise;
}

} // namespace

Bus &Bus::instance()
{
    // Never deleted, so the exit handler and threads still running at exit find it intact.
    static Bus *bus = new Bus;
    return *bus;
}

Bus::Bus()
{
    // Needs no lock, as nobody else can reach the object before the constructor returns.
    resetLocked(configFromEnvironment());
    std::atexit([] { Bus::instance().dumpFlash(); });
    // Its thread reaches the bus only after this constructor has returned.
    startControlFileFromEnvironment();
}

void Bus::reset(const Config &config)
{
    std::lock_guard<std::mutex> lock(mMutex);
    resetLocked(config);
}

void Bus::resetLocked(const Config &config)
{
    mConfig = config;
    // The files only observe, so a test that configures in-process can still be watched from outside.
    const Config environment = configFromEnvironment();
    if (mConfig.logFile.empty())
        mConfig.logFile = environment.logFile;
    if (mConfig.flashFile.empty())
        mConfig.flashFile = environment.flashFile;
    retireDevicesLocked();
    buildDevices(mConfig.devices);
    // Absent units are built and then unplugged, not left out, so they keep their index and can be
    // plugged in later. An index without a device is passed over.
    for (const size_t index : mConfig.absentUnits) {
        if (PhysicalDevice *device = deviceAt(index); device && device->present)
            unplugDeviceLocked(*device);
    }
    // enumerate() raises its count before comparing, so 0 and 1 both mean that the devices are
    // there from the start.
    mAppeared = mConfig.appearAtEnumeration <= 1;
    syncNodesLocked();
    mTraffic.configure(mConfig.keepTraffic, mConfig.logFile);
    mTraffic.clear();
    mEnumerations = 0;
    mWriteCalls = 0;
    mGlobalError.clear();
    mStalled = false;
    mFaultTime.reset();
    // Comes last, because effects due at once act on the new devices and on the stall flag and
    // fault time cleared just above.
    const FaultPlan::Effects start = mPlan.restart();
    if (start.any())
        faultFired();
    takeEffectLocked(start);
}

void Bus::faultFired()
{
    // Keeps the time of the first fault only; later ones leave it alone until the next reset.
    if (!mFaultTime)
        mFaultTime = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Bus::faultTime()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFaultTime;
}

void Bus::retireDevicesLocked()
{
    // Open handles share ownership of these objects beyond the clear() below, so each is marked as
    // gone for alive() to notice.
    for (const auto &device : mDevices) {
        device->present = false;
        ++device->generation;
    }
    mDevices.clear();
    // Fresh devices get fresh nodes, even where their paths are the same.
    mNodes.sync({});
    // Wakes readers that wait without a limit; they find their handle dead and return an error.
    mChanged.notify_all();
}

void Bus::syncNodesLocked()
{
    // Builds the complete list each time, so callers need not say what changed.
    std::vector<NodeFile> present;
    for (const auto &device : mDevices) {
        if (!visible(*device))
            continue;
        for (int interfaceNumber = 0; interfaceNumber < device->interfaces; ++interfaceNumber)
            present.push_back(
                nodeFile(device->index, interfaceNumber, device->busNumber, device->portNumber));
    }
    mNodes.sync(present);
}

void Bus::buildDevices(DeviceSet devices)
{
    // Recorded first, since configureUnitLocked() reads it below and again when renewUnit() builds
    // a replacement.
    mBuilt = devices;
    switch (devices) {
    case DeviceSet::None:
        break;
    case DeviceSet::Hdmi:
    case DeviceSet::Sdi:
        // A unit count of zero or less still yields one device.
        for (int unit = 0; unit < std::max(mConfig.units, 1); ++unit)
            addDeviceLocked(devices == DeviceSet::Hdmi ? HdmiProductId : SdiProductId, 1);
        break;
    case DeviceSet::HdmiAndSdi:
        addDeviceLocked(HdmiProductId, 1);
        addDeviceLocked(SdiProductId, 1);
        break;
    case DeviceSet::HdmiTwoInterfaces:
        addDeviceLocked(HdmiProductId, 2);
        break;
    case DeviceSet::Unknown:
        addDeviceLocked(mConfig.unknownProductId, 1);
        break;
    }
    // Devices added later through addDevice() or a fault do not pass through here, so they get no
    // per-unit serial or version.
    for (const auto &device : mDevices)
        configureUnitLocked(*device);
}

void Bus::configureUnitLocked(PhysicalDevice &device)
{
    const int unit = int(device.index);
    if (mBuilt == DeviceSet::Hdmi || mBuilt == DeviceSet::Sdi) {
        // Unit 0 keeps the serial its model was built with; the others get one derived from the
        // configured serial and their number.
        if (unit > 0)
            device.model.storeSerial(unitSerial(mConfig.serial, unit));
        device.model.setVersions(unitVersion(mConfig.unitCpuVersions, mConfig.cpuVersion, unit),
            unitVersion(mConfig.unitFpgaVersions, mConfig.fpgaVersion, unit));
    }
    // Stored last so that an explicitly listed serial wins over a derived one, whatever the device
    // set.
    if (device.index < mConfig.unitSerials.size())
        device.model.storeSerial(mConfig.unitSerials[device.index]);
}

void Bus::addDeviceLocked(uint16_t productId, int interfaces)
{
    // The size before the push becomes the index, so index and position in mDevices agree;
    // renewUnit() relies on this when it replaces an entry.
    mDevices.push_back(std::make_shared<PhysicalDevice>(mDevices.size(), productId, interfaces, &mConfig));
    powerOnLocked(*mDevices.back());
}

void Bus::powerOnLocked(PhysicalDevice &device)
{
    // Clears what the last session left behind, such as a hang or a half-finished boot. The
    // generation stays, as unplugging has already raised it. The caller still has to sync the
    // nodes.
    device.present = true;
    device.hung = false;
    device.busNumber = HomeBusNumber;
    device.model.powerOn();
    device.bootLoader.powerOff();
    device.startedAt.reset();
    device.vanished = false;
    device.foreignProductId = 0;
    // The model does not store the factory's firmware: flash it never changed below the FPGA image holds it,
    // unless the configuration says that it holds none.
    device.asBootLoader = device.model.cpuAreaChanged() ? !holdsCpuBootImage(device.model.flash())
                                                        : factoryFlashLacksCpuImage(mConfig, device.index);
}

void Bus::settleLocked()
{
    // No timer runs: the end of a boot is noticed only when enumerate(), open() or openPath()
    // comes by. With bootAppearMs at 500, a call 400 ms after the start changes nothing and one at
    // 600 ms completes it.
    const auto now = Clock::now();
    bool appeared = false;
    for (const auto &device : mDevices) {
        if (device->startedAt
            && now - *device->startedAt >= std::chrono::milliseconds(mConfig.bootAppearMs)) {
            device->startedAt.reset();
            appeared = true;
        }
    }
    if (appeared)
        syncNodesLocked();
}

Config Bus::config()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig;
}

void Bus::unplug()
{
    std::lock_guard<std::mutex> lock(mMutex);
    unplugLocked();
}

void Bus::unplugLocked()
{
    for (const auto &device : mDevices) {
        if (device->present)
            unplugDeviceLocked(*device);
    }
    syncNodesLocked();
    mChanged.notify_all();
}

void Bus::unplugDeviceLocked(PhysicalDevice &device)
{
    // Leaves syncing the nodes and waking readers to the caller, so that several devices can go in
    // one step.
    device.present = false;
    ++device.generation;
    device.bootLoader.powerOff();
}

void Bus::plug()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Devices already present are skipped, as powering them on again would wipe their running
    // state.
    for (const auto &device : mDevices) {
        if (!device->present)
            powerOnLocked(*device);
    }
    syncNodesLocked();
}

bool Bus::unplugUnit(size_t index)
{
    std::lock_guard<std::mutex> lock(mMutex);
    PhysicalDevice *device = deviceAt(index);
    if (!device)
        return false;
    // Unplugging an absent unit still answers true but leaves its generation alone; false means
    // that there is no such unit.
    if (device->present) {
        unplugDeviceLocked(*device);
        syncNodesLocked();
        mChanged.notify_all();
    }
    return true;
}

bool Bus::plugUnit(size_t index)
{
    std::lock_guard<std::mutex> lock(mMutex);
    PhysicalDevice *device = deviceAt(index);
    if (!device)
        return false;
    if (!device->present) {
        powerOnLocked(*device);
        syncNodesLocked();
    }
    return true;
}

bool Bus::renewUnit(size_t index)
{
    std::lock_guard<std::mutex> lock(mMutex);
    PhysicalDevice *device = deviceAt(index);
    // A unit can be exchanged only while it is unplugged.
    if (!device || device->present)
        return false;
    // A new object: handles and libusb listings of the old one keep pointing at it, and stay dead.
    auto fresh
        = std::make_shared<PhysicalDevice>(index, device->model.productId(), device->interfaces, &mConfig);
    configureUnitLocked(*fresh);
    // As the board off the shelf would be at its plug-in, decided then.
    unplugDeviceLocked(*fresh);
    // May destroy the old object if no handle holds it, so the raw pointer device must not be used
    // from here on.
    mDevices[index] = fresh;
    return true;
}

void Bus::setStalled(bool stalled)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStalled = stalled;
    for (const auto &device : mDevices)
        device->hung = device->hung && stalled;
}

void Bus::setDevices(DeviceSet devices)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Unlike reset(), this keeps the configuration, counters, traffic and fault plan.
    retireDevicesLocked();
    buildDevices(devices);
    syncNodesLocked();
}

void Bus::addDevice(uint16_t productId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    addDeviceLocked(productId, 1);
    syncNodesLocked();
}

bool Bus::alive(const hid_device *handle) const
{
    // Presence alone is not enough: a handle opened at generation 4 must stay dead when the device
    // is back at generation 5.
    return handle->device->present && handle->generation == handle->device->generation;
}

int Bus::fail(hid_device *handle, const wchar_t *text)
{
    // A null handle stands for calls that have none, whose error goes into the bus-wide text. The
    // fixed -1 lets callers return the result directly.
    if (handle)
        handle->lastError = text;
    else
        mGlobalError = text;
    return -1;
}

void Bus::setGlobalError(const wchar_t *text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mGlobalError = text ? text : L"";
}

const wchar_t *Bus::error(hid_device *handle)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const std::wstring &text = handle ? handle->lastError : mGlobalError;
    // The pointer leads into the stored text, so it holds only until that error changes or the
    // handle is closed.
    return text.empty() ? L"Success" : text.c_str();
}

hid_device_info *Bus::enumerate(unsigned short vendorId, unsigned short productId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    ++mEnumerations;
    // With appearAtEnumeration at 3, the flag turns true during the third call, before the loop
    // below asks what is visible.
    if (mEnumerations >= uint64_t(mConfig.appearAtEnumeration) && !mAppeared) {
        mAppeared = true;
        syncNodesLocked();
    }
    hid_device_info *first = nullptr;
    // link points at the field to fill next, so the first entry needs no special case; when
    // newDeviceInfo() returns null, the next entry takes the same place.
    hid_device_info **link = &first;
    for (const auto &device : mDevices) {
        // Zero matches any vendor or product here, whereas open() wants both exactly.
        if (!visible(*device) || (vendorId != 0 && vendorId != VendorId)
            || (productId != 0 && productId != device->productId()))
            continue;
        for (int interfaceNumber = 0; interfaceNumber < device->interfaces; ++interfaceNumber) {
            *link = newDeviceInfo(*device, interfaceNumber, mConfig);
            if (*link)
                link = &(*link)->next;
        }
    }
    if (first)
        mGlobalError.clear();
    else
        mGlobalError = L"No HID devices found in the system.";
    return first;
}

hid_device *Bus::newHandle(const std::shared_ptr<PhysicalDevice> &device, int interfaceNumber)
{
    auto *handle = new hid_device;
    handle->device = device;
    handle->interfaceNumber = interfaceNumber;
    // The copy that alive() later compares with the device's own generation.
    handle->generation = device->generation;
    handle->info = newDeviceInfo(*device, interfaceNumber, mConfig);
    // Registration is what lets answers reach the handle; those sent before it was opened are not
    // delivered to it.
    mHandles.insert(handle);
    mGlobalError.clear();
    return handle;
}

hid_device *Bus::refuseOpenLocked(const std::string &path)
{
    // hidapi's words for a failed open(2) of the node, in the C locale.
    const std::string text = "Failed to open a device with path '" + path + "': Permission denied";
    mGlobalError.assign(text.begin(), text.end());
    // Set after the string work, which could otherwise disturb errno.
    errno = EACCES;
    return nullptr;
}

hid_device *Bus::open(unsigned short vendorId, unsigned short productId, const wchar_t *serial)
{
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    for (const auto &device : mDevices) {
        if (!visible(*device) || vendorId != VendorId || productId != device->productId())
            continue;
        const std::string text = device->model.serialText();
        // Without a serial the first matching device is taken. Other interfaces than 0 can be
        // opened only through openPath().
        if (serial && std::wstring(serial) != std::wstring(text.begin(), text.end()))
            continue;
        if (mConfig.openDenied)
            return refuseOpenLocked(devicePath(device->index, 0));
        return newHandle(device, 0);
    }
    mGlobalError = L"No HID devices with requested VID/PID/serial_number found in the system.";
    return nullptr;
}

hid_device *Bus::openPath(const char *path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    for (const auto &device : mDevices) {
        for (int interfaceNumber = 0; interfaceNumber < device->interfaces; ++interfaceNumber) {
            // The null test must come first, as a std::string cannot be compared with a null
            // pointer. A null path thus matches nothing and ends in the error below.
            if (!path || !visible(*device) || devicePath(device->index, interfaceNumber) != path)
                continue;
            if (mConfig.openDenied)
                return refuseOpenLocked(path);
            return newHandle(device, interfaceNumber);
        }
    }
    mGlobalError = L"Failed to open a device with path";
    return nullptr;
}

void Bus::close(hid_device *handle)
{
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taken off the list under the lock before it is deleted, so queueAnswerLocked() cannot
        // meet a freed handle. No other call may still be using the handle.
        mHandles.erase(handle);
        dumpFlashLocked();
    }
    freeDeviceInfo(handle->info);
    delete handle;
}

int Bus::write(hid_device *handle, const unsigned char *data, size_t length)
{
    const Clock::time_point called = Clock::now();
    std::unique_lock<std::mutex> lock(mMutex);
    if (!alive(handle))
        return fail(handle, L"The device is not connected");
    // Counts calls with bad arguments too, but not those on a dead handle. A failWrite of 1 fails
    // the first counted call.
    ++mWriteCalls;
    if (mConfig.failAllWrites || (mConfig.failWrite && mWriteCalls == uint64_t(*mConfig.failWrite))) {
        faultFired();
        return fail(handle, L"Input/output error");
    }
    if (!data || length == 0 || length > ReportSize + 1)
        return fail(handle, L"Invalid argument");
    // The device's reports are unnumbered: byte 0 must be report id 0.
    if (data[0] != 0)
        return fail(handle, L"Broken pipe");
    // Starts zeroed, so a short write is padded: a length of 3 gives two payload bytes followed by
    // zeros.
    Report report {};
    std::memcpy(report.data(), data + 1, length - 1);
    if (mConfig.latencyUs > 0) {
        // The lock is free during the pause so that others can work, and the device may be
        // unplugged meanwhile; hence the second alive() check.
        pauseUnlocked(lock, called);
        lock.lock();
        if (!alive(handle))
            return fail(handle, L"The device is not connected");
    }
    if (!deliver(handle, report))
        return fail(handle, L"The device is not connected");
    handle->lastError.clear();
    // Like hidraw: the count given, report id included; the device still sees a full report.
    return int(length);
}

void Bus::pauseUnlocked(std::unique_lock<std::mutex> &lock, Clock::time_point since)
{
    // Reads the latency while still locked and returns with the lock released. With 1000 us of
    // latency and 300 us already spent since the call began, 700 us remain.
    const Clock::time_point due = since + std::chrono::microseconds(mConfig.latencyUs);
    lock.unlock();
    pauseUntil(due);
}

bool Bus::deliver(hid_device *handle, const Report &report)
{
    PhysicalDevice &device = *handle->device;
    const FaultPlan::Fate fate = mPlan.next(device.index, report, handle->interfaceNumber == 0);
    if (fate.faulty())
        faultFired();
    if (fate.counted)
        device.model.countOutputReport();
    // A lost report is recorded here because it never gets to deliverToModel(), which records the
    // others.
    if (fate.lost)
        mTraffic.record(
            TrafficEntry::Out, device.index, report, fate.before.unplug ? "unplugged" : "write failed");
    takeEffectLocked(fate.before);
    if (fate.before.hang)
        device.hung = true;
    if (fate.lost)
        return false;
    deliverToModel(handle, report);
    // Takes effect once the answer is queued. An unplug at this point still makes that answer
    // unreadable, since read() checks the handle before the queue.
    takeEffectLocked(fate.after);
    return true;
}

void Bus::deliverToModel(hid_device *handle, const Report &report)
{
    PhysicalDevice &device = *handle->device;
    std::string note;
    // A non-empty note means that the report is logged but kept from the model. Only interface 0
    // talks to it; a stall holds for the units the plan aims at, a hang for its own device.
    if (handle->interfaceNumber != 0)
        note = "interface " + std::to_string(handle->interfaceNumber);
    else if ((mStalled && mPlan.hits(device.index)) || device.hung)
        note = "stalled";
    mTraffic.record(TrafficEntry::Out, device.index, report, note);
    if (note.empty()) {
        if (const std::optional<Report> answer = device.model.handle(report))
            queueAnswerLocked(device, *answer);
        // Writes this device's flash file only after the model has handled the report.
        if (Wire::code(report) == Wire::VerifyImageCrc)
            dumpFlashLocked(&device);
    }
}

void Bus::takeEffectLocked(const FaultPlan::Effects &effects)
{
    // The order matters when effects coincide: a device added here escapes the busy state but is
    // unplugged again if the plan hits its index.
    if (effects.stall)
        mStalled = true;
    if (effects.busy) {
        for (const auto &device : mDevices) {
            if (mPlan.hits(device->index))
                device->model.setBusyForever();
        }
    }
    if (effects.addDevice) {
        addDeviceLocked(mConfig.secondDeviceProductId, 1);
        syncNodesLocked();
    }
    if (effects.unplug) {
        for (const auto &device : mDevices) {
            if (device->present && mPlan.hits(device->index))
                unplugDeviceLocked(*device);
        }
        syncNodesLocked();
        mChanged.notify_all();
    }
}

void Bus::queueAnswerLocked(PhysicalDevice &device, const Report &answer)
{
    mTraffic.record(TrafficEntry::In, device.index, answer);
    // Each live handle on interface 0 gets its own copy, not just the one that wrote. A handle
    // with 64 unread reports misses the new one.
    for (hid_device *handle : mHandles) {
        if (handle->device.get() == &device && handle->interfaceNumber == 0 && alive(handle)
            && handle->queue.size() < MaxQueuedReports)
            handle->queue.push_back(answer);
    }
    mChanged.notify_all();
}

int Bus::read(hid_device *handle, unsigned char *data, size_t length, int milliseconds)
{
    Clock::time_point called = Clock::now();
    std::unique_lock<std::mutex> lock(mMutex);
    // Shortens positive timeouts only; polling with 0 and waiting without limit on a negative
    // value stay as they are.
    if (milliseconds > 0 && mConfig.expiredReadMs)
        milliseconds = std::min(milliseconds, *mConfig.expiredReadMs);
    // Fixed once, so wakeups meant for other handles do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (!alive(handle))
            return fail(handle, L"The device is not connected");
        if (!handle->queue.empty())
            break;
        if (milliseconds == 0)
            return 0;
        // After a timeout the handle and queue are looked at again, as either may have changed
        // before the lock was regained; the loop then deals with it.
        if (milliseconds < 0)
            mChanged.wait(lock);
        else if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout && alive(handle)
            && handle->queue.empty())
            return 0;
        // An answer that was not there yet takes its latency from when it came.
        called = Clock::now();
    }
    // Checked before the report is taken off, so it stays queued for the next read.
    if (!data)
        return fail(handle, L"Bad address");
    const Report report = handle->queue.front();
    handle->queue.pop_front();
    handle->lastError.clear();
    // The report was copied and removed before this releases the lock, so only local data is
    // touched afterwards, and an unplug during the pause does not take it back.
    pauseUnlocked(lock, called);
    // A smaller buffer gets the beginning of the report; the rest is lost.
    const size_t count = std::min(length, report.size());
    std::memcpy(data, report.data(), count);
    return int(count);
}

int Bus::read(hid_device *handle, unsigned char *data, size_t length)
{
    bool nonBlocking = false;
    {
        // The lock must be released before the call below, because that read() takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(mMutex);
        nonBlocking = handle->nonBlocking;
    }
    return read(handle, data, length, nonBlocking ? 0 : -1);
}

int Bus::setNonBlocking(hid_device *handle, bool nonBlocking)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Applies to later reads; one already waiting keeps the mode it started with.
    handle->nonBlocking = nonBlocking;
    return 0;
}

int Bus::unsupported(hid_device *handle, const wchar_t *what)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return fail(handle, what);
}

void Bus::dumpFlash()
{
    std::lock_guard<std::mutex> lock(mMutex);
    dumpFlashLocked();
}

void Bus::dumpFlashLocked(const PhysicalDevice *only)
{
    if (mConfig.flashFile.empty() || mDevices.empty())
        return;
    // With several units, each gets a file of its own: "flash.bin", "flash.bin.1", "flash.bin.2", ...
    for (const auto &device : mDevices) {
        // Without several configured units only device 0 is written. Leaving the loop is enough,
        // as the indices rise.
        if (device->index > 0 && mConfig.units <= 1)
            break;
        if (only && only != device.get())
            continue;
        const std::string path = device->index == 0 ? mConfig.flashFile
                                                    : mConfig.flashFile + "." + std::to_string(device->index);
        // A failed write is only reported on stderr, and the remaining devices still get their
        // turn.
        if (!device->model.flash().dump(path))
            std::fprintf(stderr, "virtual Q-PIX: cannot write flash file %s\n", path.c_str());
    }
}

} // namespace VirtualQpix
