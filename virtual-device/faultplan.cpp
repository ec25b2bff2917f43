/*
 * Decides for each report which configured faults strike before it, whether it is lost, and which
 * follow it. Two counters, for reports and for page programs, drive the decisions and start again
 * together on restart. The plan only describes effects; carrying them out is left to the caller.
 */
#include "faultplan.h"

#include "wire.h"

#include <optional>

namespace VirtualQpix {

namespace {

bool due(const std::optional<int> &count, uint64_t value)
{
    // An unset count never matches, and a set one matches at that exact value, not beyond it.
    return count && uint64_t(*count) == value;
}

} // namespace

FaultPlan::Effects FaultPlan::restart()
{
    mReports = 0;
    mPages = 0;
    mReportFaultDone = false;
    mSecondDeviceAdded = false;
    return counted();
}

FaultPlan::Effects FaultPlan::counted()
{
    Effects effects;
    effects.stall = due(mConfig->stallAfterReports, mReports);
    if (due(mConfig->secondDeviceAfter, mReports) && !mSecondDeviceAdded) {
        mSecondDeviceAdded = true;
        effects.addDevice = true;
    }
    effects.unplug = due(mConfig->unplugAfterReports, mReports);
    return effects;
}

FaultPlan::Fate FaultPlan::next(size_t unit, const Report &report, bool commandInterface)
{
    Fate fate;
    // Reports of units the faults spare do not advance the counters.
    if (!hits(unit))
        return fate;
    const std::optional<FaultAtReport> &atReport = mConfig->faultAtReport;
    // The count has not yet moved, so a fault at report 3 fires while it is 2. The done flag is
    // needed because an unplug returns without counting, and the next report would match again.
    if (atReport && !mReportFaultDone && due(atReport->report, mReports + 1)) {
        mReportFaultDone = true;
        switch (atReport->kind) {
        case FaultAtReport::Unplug:
            fate.before.unplug = true;
            fate.lost = true;
            fate.counted = false;
            fate.cause = "fault at report " + std::to_string(atReport->report);
            return fate;
        case FaultAtReport::Stall:
            fate.before.stall = true;
            break;
        case FaultAtReport::Busy:
            fate.before.busy = true;
            break;
        case FaultAtReport::SecondDevice:
            fate.before.addDevice = true;
            break;
        }
    }
    ++mReports;
    if (commandInterface && mConfig->stallAtSerial && Wire::code(report) == Wire::SetSerialNumber)
        fate.before.hang = true;
    if (commandInterface && Wire::code(report) == Wire::PgmFlashPage) {
        // Lost pages are numbered too, so a repeated program command gets the next number.
        fate.page = ++mPages;
        if (due(mConfig->unplugAtPage, mPages)) {
            fate.before.unplug = true;
            fate.lost = true;
            fate.cause = "unplug at page " + std::to_string(mPages);
            return fate;
        }
        if (due(mConfig->failPageProgram, mPages)) {
            fate.lost = true;
            return fate;
        }
    }
    fate.after = counted();
    if (fate.after.unplug)
        fate.cause = "unplug after report " + std::to_string(mReports);
    return fate;
}

} // namespace VirtualQpix
