/*
 * Gives callers a view of the simulated units by index, and a way to preset or inspect their
 * flash. Apart from deviceAt, the methods hold mMutex from start to end and return by value, so a
 * caller never keeps a reference into guarded data. An index without a unit yields an empty,
 * default or false result, or no action.
 */
#include "bus.h"

namespace VirtualQpix {

// Takes no lock: the caller must hold mMutex while it uses the pointer, which mDevices still owns.
PhysicalDevice *Bus::deviceAt(size_t index)
{
    return index < mDevices.size() ? mDevices[index].get() : nullptr;
}

void Bus::queueInputReport(const Report &report, size_t device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (PhysicalDevice *d = deviceAt(device))
        queueAnswerLocked(*d, report);
}

size_t Bus::deviceCount()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDevices.size();
}

State Bus::state(size_t device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    settleLocked();
    State s;
    if (PhysicalDevice *d = deviceAt(device)) {
        s = d->model.snapshot();
        // Replaces the id the model was built with, since the unit may answer under another one.
        s.productId = d->productId();
        s.present = visible(*d);
        s.bootLoader = d->present && d->asBootLoader;
        s.bootTransfers = d->bootLoader.transfers();
        s.bootStarted = d->bootLoader.started();
        s.bootRamBytes = d->bootLoader.ramBytes();
        s.bootErrors = d->bootLoader.errors();
    }
    // These counters belong to the bus, so they are filled in even when the index names no unit.
    s.writeCalls = mWriteCalls;
    s.enumerations = mEnumerations;
    return s;
}

std::vector<uint8_t> Bus::readFlash(uint32_t address, size_t length, size_t device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    PhysicalDevice *d = deviceAt(device);
    return d ? d->model.flash().read(address, length) : std::vector<uint8_t>();
}

void Bus::writeFlash(uint32_t address, const std::vector<uint8_t> &data, size_t device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (PhysicalDevice *d = deviceAt(device))
        d->model.flash().overwrite(address, data.data(), data.size());
}

bool Bus::flashErased(uint32_t address, size_t length, size_t device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    PhysicalDevice *d = deviceAt(device);
    // A missing unit gives false, just like flash that still holds data.
    return d && d->model.flash().isErased(address, length);
}

std::vector<TrafficEntry> Bus::traffic()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mTraffic.entries();
}

void Bus::clearTraffic()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mTraffic.clear();
}

} // namespace VirtualQpix
