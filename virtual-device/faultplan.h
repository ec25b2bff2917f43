#pragma once

#include "virtualqpix.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace VirtualQpix {

// What the configured faults do to each output report, decided in one place and asked once per report.
// A plan counts the reports it is asked about: the library's bus keeps one for all its units (the fault
// unit's alone when one is set), the USB gadget one per device.
class FaultPlan
{
public:
    // What a fault does to the units it hits.
    struct Effects
    {
        bool stall = false; // reports go unanswered from here on
        bool busy = false; // an erase or program never finishes, until power-on
        bool addDevice = false; // a second device comes up on the bus
        bool unplug = false;
        // The reporting unit alone swallows every report from here on, until unstalled or powered on.
        bool hang = false;

        bool any() const { return stall || busy || addDevice || unplug || hang; }
    };

    // What happens to one report.
    struct Fate
    {
        Effects before; // as the report arrives, so it meets them
        // The report never reaches the model: the device leaves instead (before.unplug), or the host's
        // write fails and the device stays.
        bool lost = false;
        // Among the device's output reports: all but one that a report fault unplugs as it arrives.
        bool counted = true;
        Effects after; // once the device has acted on it
        uint64_t page = 0; // its number among the page programs the plan counts; 0 for any other report
        std::string cause; // why the device leaves, in words

        bool faulty() const { return before.any() || lost || after.any(); }
    };

    // Reads the configuration as each report comes, so a fault may be switched on meanwhile.
    explicit FaultPlan(const Config *config)
        : mConfig(config)
    { }

    // Counting starts again; a count of 0 takes effect here.
    Effects restart();
    // The units the faults hit: the fault unit, or every unit when none is set.
    bool hits(size_t unit) const { return !mConfig->faultUnit || *mConfig->faultUnit == unit; }
    // Only the command interface programs pages.
    Fate next(size_t unit, const Report &report, bool commandInterface = true);

private:
    // Faults that trigger on the count of reports just reached.
    Effects counted();

    const Config *mConfig;
    uint64_t mReports = 0;
    uint64_t mPages = 0;
    bool mReportFaultDone = false;
    bool mSecondDeviceAdded = false;
};

} // namespace VirtualQpix
