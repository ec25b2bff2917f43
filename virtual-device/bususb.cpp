// The bus as libusb sees it: every unit as a USB device, the CPU's boot loader taking its vendor requests.

#include "bus.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>

namespace VirtualQpix {

namespace {

constexpr uint16_t QpixRelease = 0x0100;
constexpr uint16_t BootLoaderRelease = 0x0000;

} // namespace

// Each call builds a new snapshot: an entry copies the ids and place the unit has now and keeps
// its generation, so usbAlive() can later tell that the unit was unplugged or restarted. The
// return value is the number of entries or a negative libusb error.
long Bus::usbDeviceList(libusb_device ***list)
{
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(mMutex);
    // Must come before the loop: no thread brings started images up, so one whose time has come
    // would otherwise be missing from this list.
    settleLocked();
    std::vector<libusb_device *> found;
    for (const auto &device : mDevices) {
        // visible() turns down a unit in its boot loader, so that state is accepted separately. A
        // unit that is still starting or has vanished passes neither test.
        const bool listed = device->present && (device->asBootLoader || visible(*device));
        if (!listed)
            continue;
        auto *entry = new libusb_device;
        entry->device = device;
        entry->generation = device->generation;
        entry->vendorId = device->asBootLoader ? BootLoaderVendorId : VendorId;
        entry->productId = device->asBootLoader ? BootLoaderProductId : device->productId();
        entry->release = device->asBootLoader ? BootLoaderRelease : QpixRelease;
        // Unit N has address N + 2 (the root hub has 1).
        entry->busNumber = device->busNumber;
        entry->portNumber = device->portNumber;
        entry->address = uint8_t(device->index + 2);
        entry->references = 1;
        found.push_back(entry);
    }
    // NULL-terminated, and freed with free() like libusb's own.
    auto **array = static_cast<libusb_device **>(std::calloc(found.size() + 1, sizeof(libusb_device *)));
    // The entries have not been handed out yet, so nobody else can hold a reference and they are
    // deleted directly. An empty bus still asks for one element, the terminator, so a null array
    // means failure.
    if (!array) {
        for (libusb_device *entry : found)
            delete entry;
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(found.begin(), found.end(), array);
    *list = array;
    return long(found.size());
}

// With `unreference`, the reference that usbDeviceList() gave each entry is dropped, and an entry
// survives only if it was also referenced or opened. Without it only the array goes, and those
// references stay with the caller.
void Bus::usbFreeDeviceList(libusb_device **list, bool unreference)
{
    if (!list)
        return;
    if (unreference) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (libusb_device **entry = list; *entry; ++entry)
            unreferenceLocked(*entry);
    }
    std::free(list);
}

libusb_device *Bus::usbReference(libusb_device *device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (device)
        ++device->references;
    return device;
}

void Bus::usbUnreference(libusb_device *device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    unreferenceLocked(device);
}

// The caller holds mMutex, which guards the count. Deleting an entry also releases its share of
// the PhysicalDevice, so a unit's object lives at least as long as the last entry that names it.
void Bus::unreferenceLocked(libusb_device *device)
{
    if (device && --device->references == 0)
        delete device;
}

int Bus::usbOpen(libusb_device *device, libusb_device_handle **handle)
{
    if (!device || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(mMutex);
    // Liveness is tested before access, so a stale entry gives LIBUSB_ERROR_NO_DEVICE even while
    // openDenied is set.
    if (!usbAlive(device))
        return LIBUSB_ERROR_NO_DEVICE;
    if (mConfig.openDenied)
        return LIBUSB_ERROR_ACCESS;
    // The handle's own reference lets the caller free the device list while the handle stays open;
    // usbClose() gives it back.
    ++device->references;
    *handle = new libusb_device_handle {device};
    return LIBUSB_SUCCESS;
}

void Bus::usbClose(libusb_device_handle *handle)
{
    if (!handle)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    unreferenceLocked(handle->device);
    delete handle;
}

// A request with data loads it at the address, and one without data starts the image there.
// Success returns the number of bytes taken, which is 0 for a start.
int Bus::usbControlTransfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request,
    uint16_t value, uint16_t index, unsigned char *data, uint16_t length)
{
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!usbAlive(handle->device))
        return LIBUSB_ERROR_NO_DEVICE;
    if (length > 0 && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    PhysicalDevice &device = *handle->device->device;
    const std::string description = describeControl(requestType, request, value, index, length);
    if (requestType != BootLoaderRequestType || request != BootLoaderRequest || !device.asBootLoader) {
        device.bootLoader.refuseRequest(requestType, request,
            device.asBootLoader ? "the boot loader takes 0xA0 vendor requests to the device only"
                                : "the Q-PIX firmware runs, not the boot loader");
        mTraffic.recordControl(device.index, description, data, length, "stalled");
        return LIBUSB_ERROR_PIPE;
    }
    // The index is the upper half of the address: index 0x0001 with value 0x0200 gives 0x00010200.
    // The cast keeps the shift unsigned; as a promoted int, an index from 0x8000 up would reach
    // the sign bit.
    const uint32_t address = uint32_t(index) << 16 | value;
    // Asked for before start() or load() runs but acted on afterwards, so the boot loader model
    // processes the request even when the host is told that it failed.
    const BootLoader::RequestFault fault = device.bootLoader.pendingFault();
    bool taken = false;
    BootLoader::Start outcome = BootLoader::Start::WrongImage;
    if (length == 0)
        outcome = device.bootLoader.start(address);
    else
        taken = device.bootLoader.load(address, data, length);
    switch (fault) {
    // Returning here also skips bootStartedLocked(), so a start hit by this fault brings no image
    // up.
    case BootLoader::RequestFault::Unplug:
        mTraffic.recordControl(device.index, description, data, length, "unplugged");
        faultFired();
        unplugDeviceLocked(device);
        syncNodesLocked();
        mChanged.notify_all();
        return LIBUSB_ERROR_NO_DEVICE;
    case BootLoader::RequestFault::Refuse:
        mTraffic.recordControl(device.index, description, data, length, "stalled");
        faultFired();
        return LIBUSB_ERROR_PIPE;
    case BootLoader::RequestFault::None:
        break;
    }
    if (length > 0) {
        mTraffic.recordControl(device.index, description, data, length, taken ? "" : "stalled");
        return taken ? int(length) : LIBUSB_ERROR_PIPE;
    }
    mTraffic.recordControl(device.index, description, data, length);
    // A start that ends in WrongImage also returns 0. The host can tell only from the unit staying
    // on the bus as a boot loader.
    bootStartedLocked(device, outcome);
    return 0;
}

void Bus::bootStartedLocked(PhysicalDevice &device, BootLoader::Start outcome)
{
    if (outcome == BootLoader::Start::WrongImage)
        return;
    // The ROM hands over: the boot loader leaves the bus at once, and what the image brings up enumerates
    // afresh, with a new node, a little later.
    device.asBootLoader = false;
    // Ends the life of every entry and handle from before the start, including the one that sent
    // the request: its next transfer gets LIBUSB_ERROR_NO_DEVICE.
    ++device.generation;
    device.bootLoader.powerOff();
    device.model.powerOn();
    // startedAt stays unset here, so there is no moment at which the unit would come up;
    // `vanished` keeps it off both lists.
    if (outcome == BootLoader::Start::Vanishes) {
        device.vanished = true;
        faultFired();
    } else {
        if (outcome == BootLoader::Start::Foreign) {
            device.foreignProductId = mConfig.unknownProductId;
            faultFired();
        } else if (outcome == BootLoader::Start::Elsewhere) {
            // Its own port stays empty; the Q-PIX shows on the same port of another controller's bus.
            device.busNumber = OtherBusNumber;
            faultFired();
        }
        // While this is set, visible() is false; settleLocked() brings the unit up once the
        // configured delay has passed.
        device.startedAt = std::chrono::steady_clock::now();
    }
    syncNodesLocked();
    mChanged.notify_all();
}

} // namespace VirtualQpix
