/*
 * Gives the virtual Q-PIX library its interface of free functions, nearly all of them a single
 * call on the one shared Bus instance. The bus holds the configuration, the devices and the
 * traffic, so a change made through one function shows in the others. Settings go through
 * changeConfig() with a small function that alters one field; only the flash comparison does work
 * of its own, on top of readFlash().
 */
#include "virtualqpix.h"

#include "bus.h"
#include "flashmemory.h"

#include <cstdio>

namespace VirtualQpix {

void reset(const Config &config)
{
    Bus::instance().reset(config);
}

void resetFromEnvironment()
{
    Bus::instance().reset(configFromEnvironment());
}

Config currentConfig()
{
    return Bus::instance().config();
}

void unplug()
{
    Bus::instance().unplug();
}

void plug()
{
    Bus::instance().plug();
}

bool unplugUnit(size_t unit)
{
    return Bus::instance().unplugUnit(unit);
}

bool plugUnit(size_t unit)
{
    return Bus::instance().plugUnit(unit);
}

bool renewUnit(size_t unit)
{
    return Bus::instance().renewUnit(unit);
}

void setStalled(bool stalled)
{
    Bus::instance().setStalled(stalled);
}

void setBusyForever(bool busyForever)
{
    // Hands the bus a change and not a whole Config, so that the other settings stay as they are.
    // The setters below do the same.
    Bus::instance().changeConfig([busyForever](Config &c) { c.busyForever = busyForever; });
}

void setRejectSerial(bool reject)
{
    Bus::instance().changeConfig([reject](Config &c) { c.rejectSerial = reject; });
}

void setFailAllWrites(bool fail)
{
    Bus::instance().changeConfig([fail](Config &c) { c.failAllWrites = fail; });
}

void setLatencyUs(int latencyUs)
{
    Bus::instance().changeConfig([latencyUs](Config &c) { c.latencyUs = latencyUs; });
}

void setOpenDenied(bool denied)
{
    Bus::instance().changeConfig([denied](Config &c) { c.openDenied = denied; });
}

void setBootFault(std::optional<BootFault> fault)
{
    Bus::instance().changeConfig([fault](Config &c) { c.bootFault = fault; });
}

void setBootAppearMs(int milliseconds)
{
    Bus::instance().changeConfig([milliseconds](Config &c) { c.bootAppearMs = milliseconds; });
}

void setDevices(DeviceSet devices)
{
    Bus::instance().setDevices(devices);
}

void addSecondDevice(uint16_t productId)
{
    Bus::instance().addDevice(productId);
}

void queueInputReport(const Report &report, size_t device)
{
    Bus::instance().queueInputReport(report, device);
}

size_t deviceCount()
{
    return Bus::instance().deviceCount();
}

State state(size_t device)
{
    return Bus::instance().state(device);
}

std::vector<uint8_t> readFlash(uint32_t address, size_t length, size_t device)
{
    return Bus::instance().readFlash(address, length, device);
}

void writeFlash(uint32_t address, const std::vector<uint8_t> &data, size_t device)
{
    Bus::instance().writeFlash(address, data, device);
}

// Returns an empty text when the flash matches, otherwise a description for a message.
std::string compareFlash(uint32_t address, const std::vector<uint8_t> &expected, size_t device)
{
    const std::vector<uint8_t> actual = readFlash(address, expected.size(), device);
    char text[160];
    // Checked first, as the loop below indexes `expected` by the length of `actual`.
    if (actual.size() != expected.size()) {
        std::snprintf(
            text, sizeof text, "%zu bytes at 0x%08x do not fit in the flash", expected.size(), address);
        return text;
    }
    size_t differing = 0;
    size_t first = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        // Counts each mismatch but notes the place of the first only, while the count is still 0.
        // Flash 01 02 03 against expected 01 ff 00 gives 2 of 3, the first at address + 1.
        if (actual[i] != expected[i] && differing++ == 0)
            first = i;
    }
    if (differing == 0)
        return std::string();
    std::snprintf(text, sizeof text,
        "%zu of %zu bytes differ; first at 0x%08zx: flash 0x%02x, expected 0x%02x", differing,
        expected.size(), address + first, actual[first], expected[first]);
    return text;
}

bool flashErased(uint32_t address, size_t length, size_t device)
{
    return Bus::instance().flashErased(address, length, device);
}

std::optional<std::chrono::steady_clock::time_point> faultTime()
{
    return Bus::instance().faultTime();
}

std::vector<TrafficEntry> traffic()
{
    return Bus::instance().traffic();
}

void clearTraffic()
{
    Bus::instance().clearTraffic();
}

uint32_t crc32(const uint8_t *data, size_t length)
{
    // The checksum of a whole buffer in one step: crc32Update() started from 0.
    return crc32Update(0, data, length);
}

} // namespace VirtualQpix
