/*
 * Runs one emulated unit as a USB gadget: reports read from the HID function's node go through the
 * fault plan to the device model, and the model's answers return through a queue to the same node.
 * A unit without a CPU image in flash is plugged in as the boot loader instead, on a second gadget
 * whose control requests feed a model of their own; a successful start unplugs that one and brings
 * up the HID gadget. The state goes from Unplugged to Bound, then to Present or BootLoader once
 * the host's node is found. start() comes first and stop() last; in between the caller polls the
 * reading, writing, host lookup and flash functions.
 */
#include "gadgetdevice.h"

#include "wire.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace VirtualQpix::Usb {

namespace {

// As many answers as hidraw keeps for a reader; a host that reads none gets no more than this.
constexpr size_t MaxQueuedAnswers = 64;
constexpr uint16_t ReleaseNumber = 0x0100;
// How long a unit may stay Bound without a host node before one message says so; the search goes
// on afterwards.
constexpr auto HostWaitWarning = std::chrono::seconds(10);

// Gives the unit its own copy of the shared configuration, so that its serial number and boot
// loader choice leave the other units alone.
Config configFor(const Config &config, const PluggedDevice &plugged)
{
    Config own = config;
    if (!plugged.serial.empty())
        own.serial = plugged.serial;
    // Switches the boot loader start on but not off: without the flag, the shared configuration's
    // setting stands.
    if (plugged.bootLoader)
        own.startAsBootLoader = true;
    // The host's write cannot be made to fail from here; main() says that it is ignored.
    own.failPageProgram.reset();
    return own;
}

// The USB product string, as the library names its devices.
std::string productName(uint16_t productId)
{
    if (productId == HdmiProductId)
        return "Q-PIX HDMI";
    if (productId == SdiProductId)
        return "Q-PIX SDI";
    return "Q-PIX";
}

// The serial number comes from the configuration passed in, so pass configFor()'s result, or a
// unit with its own serial number shows the shared one.
Identity identityFor(const Config &config, uint16_t productId)
{
    Identity identity;
    identity.vendorId = VendorId;
    identity.productId = productId;
    identity.release = ReleaseNumber;
    identity.manufacturer = "ODREX";
    identity.product = productName(productId);
    identity.serial = config.serial;
    return identity;
}

// An unset count is not due at any value, and a set one is due at exactly that value: 3 matches
// page 3, not page 4.
bool due(const std::optional<int> &count, uint64_t value)
{
    return count && uint64_t(*count) == value;
}

} // namespace

// Flushed at every line, because stdout is fully buffered when it leads to a pipe or a file and a
// waiting reader would see nothing.
void say(const std::string &text)
{
    std::printf("qpix-usb-gadget: %s\n", text.c_str());
    std::fflush(stdout);
}

std::string modelName(uint16_t productId)
{
    if (productId == HdmiProductId)
        return "HDMI";
    if (productId == SdiProductId)
        return "SDI";
    return "unknown model";
}

// Counts from the clock's own epoch. The unplug message and the status line both print mStateSince
// through this, so their times can be compared.
double monotonicSeconds(GadgetDevice::Clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// mConfig has to be declared before mModel, mGadget and mBootLoader: members are initialized in
// the order of declaration, and these three are built from it or given its address.
GadgetDevice::GadgetDevice(size_t index, const PluggedDevice &plugged, const Config &config,
    const GadgetFaults &faults, bool outEndpoint, TrafficLog &log)
    : mIndex(index)
    , mConfig(configFor(config, plugged))
    , mModel(&mConfig, plugged.productId, index)
    , mFaults(faults)
    , mFlashFile(plugged.flashFile)
    , mOutEndpoint(outEndpoint)
    , mGadget(plugged.controller, identityFor(mConfig, plugged.productId), outEndpoint)
    , mBootLoader(&mConfig, index)
    , mLog(log)
{ }

std::string GadgetDevice::description() const
{
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", VendorId, mModel.productId());
    return "device " + std::to_string(mIndex) + " (" + modelName(mModel.productId()) + " " + ids + ", serial "
        + mModel.serialText() + ", on " + hid().controller() + ")";
}

// Makes the HID gadget, then plugs the unit in unless a fault, the caller or the configuration
// keeps it out. Staying unplugged counts as success; false means that the gadget could not be made
// or plugged in.
bool GadgetDevice::start(bool plugIn, std::string &error)
{
    if (!mGadget.create(error))
        return false;
    // Like the library: a count of 0 applies before the first report.
    const FaultPlan::Effects atStart = mPlan.hits(mIndex) ? mPlan.restart() : FaultPlan::Effects();
    // Set before plug(), which leaves mStalled alone, so a stall after 0 reports already swallows
    // the first one.
    mStalled = atStart.stall;
    if (atStart.unplug || !plugIn) {
        say(description()
            + (atStart.unplug ? " stays unplugged (unplug after 0 reports)" : " waits unplugged for a plug"));
        setState(State::Unplugged);
        return true;
    }
    const std::vector<size_t> &absent = mConfig.absentUnits;
    if (std::find(absent.begin(), absent.end(), mIndex) != absent.end()) {
        say(description() + " stays unplugged until plugged in (QPIX_VIRTUAL_ABSENT)");
        setState(State::Unplugged);
        return true;
    }
    return plug(error);
}

// Does nothing for a unit that is already plugged in, except that a waiting timed replug is
// cancelled.
bool GadgetDevice::plug(std::string &error)
{
    mReplugAt.reset();
    if (mState != State::Unplugged)
        return true;
    // Decided anew at every plug-in, so flash written or erased since the last one changes what
    // the unit comes up as.
    if (startsAsBootLoader())
        return plugBootLoader(error);
    return plugQpix(mModel.productId(), error);
}

// The boot loader's gadget uses the controller of the HID gadget, which must be unbound by now;
// plug() ensures this by going on only from Unplugged.
bool GadgetDevice::plugBootLoader(std::string &error)
{
    if (!mBootGadget) {
        mBootGadget = std::make_unique<BootLoaderGadget>(
            mGadget.controller(), BootLoaderVendorId, BootLoaderProductId);
    }
    if (!mBootGadget->create(error) || !mBootGadget->bind(error))
        return false;
    // Set only once the gadget is bound, since unplug() chooses by this flag which of the two
    // gadgets to unbind.
    mAsBootLoader = true;
    mHostNode.clear();
    mHostWaitWarning = Clock::now() + HostWaitWarning;
    setState(State::Bound);
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", BootLoaderVendorId, BootLoaderProductId);
    say(description() + " plugged in as its CPU's boot loader " + ids);
    return true;
}

// Expects an unplugged unit. The product is changed before binding, because the host reads the
// identity when it enumerates the device.
bool GadgetDevice::plugQpix(uint16_t productId, std::string &error)
{
    ConfigfsGadget &gadget = hid();
    if (gadget.productId() != productId && !gadget.setProduct(productId, productName(productId), error))
        return false;
    if (!gadget.bind(error))
        return false;
    mFd = gadget.openFunctionNode(error);
    if (mFd < 0) {
        // The unbind gets its own error text, so the caller still learns why the node could not be
        // opened.
        std::string ignored;
        gadget.unbind(ignored);
        return false;
    }
    // Power comes with the bus: FU mode off, flash and serial number kept.
    mModel.powerOn();
    // A hang ends with the power. mStalled is kept, as start() may have set it just before this
    // plug-in.
    mHung = false;
    mAnswers.clear();
    mAnswerWritten.reset();
    mHostNode.clear();
    mHostWaitWarning = Clock::now() + HostWaitWarning;
    mAsBootLoader = false;
    setState(State::Bound);
    char foreign[32] = "";
    if (productId != mModel.productId())
        std::snprintf(foreign, sizeof foreign, " as product 0x%04x", productId);
    say(description() + " plugged in" + foreign);
    return true;
}

void GadgetDevice::unplug(const std::string &cause)
{
    // Cancels a timed replug even when the unit is already out; leave() therefore sets its time
    // after this call.
    mReplugAt.reset();
    if (mState == State::Unplugged)
        return;
    // The node is closed before the function goes, so no read or write can meet it half torn down.
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    // Answers still queued can no longer reach the host and count as dropped in the summary.
    mAnswersDropped += mAnswers.size();
    mAnswers.clear();
    std::string error;
    if (mAsBootLoader ? !mBootGadget->unbind(error) : !hid().unbind(error))
        say(description() + ": cannot unplug: " + error);
    mAsBootLoader = false;
    // Plugged in again, the unit is back on its own controller.
    mElsewhere.reset();
    // Without power the boot loader's RAM is lost.
    mBootLoader.powerOff();
    setState(State::Unplugged);
    char when[32];
    std::snprintf(when, sizeof when, "%.3f", monotonicSeconds(mStateSince));
    say(description() + " unplugged (" + cause + ") at " + when);
    // Only marked here; dumpFlashIfDue() does the writing.
    mFlashDumpDue = true;
}

// The final teardown: removes the gadgets instead of just unbinding them, prints no unplug message
// and writes the flash at once, whether or not a dump is due.
void GadgetDevice::stop()
{
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    mElsewhere.reset();
    mGadget.remove();
    if (mBootGadget)
        mBootGadget->remove();
    mState = State::Unplugged;
    dumpFlash();
}

// Stamps the time and raises the flag that takeChange() hands out, so a state change made here
// reaches whoever prints the status line.
void GadgetDevice::setState(State state)
{
    mState = state;
    mStateSince = Clock::now();
    mChanged = true;
}

// Reading clears the flag: several changes between two calls are reported as one.
bool GadgetDevice::takeChange()
{
    const bool changed = mChanged;
    mChanged = false;
    return changed;
}

// True just once per plug-in, on the step from Bound to Present or BootLoader; in any other state
// there is nothing to look for.
bool GadgetDevice::lookForHostNode()
{
    if (mState != State::Bound)
        return false;
    if (mAsBootLoader) {
        // mBootHost still holds the device of the previous plug-in, which the host may not have
        // removed yet; passing it keeps the old node from being taken for the new one.
        const BootLoaderGadget::HostDevice found = mBootGadget->findHostDevice(mBootHost);
        if (found.node.empty()) {
            if (mHostWaitWarning && Clock::now() > *mHostWaitWarning) {
                // Clearing the deadline limits the message to one per plug-in.
                mHostWaitWarning.reset();
                say(description() + ": the host has not enumerated the boot loader yet");
            }
            return false;
        }
        mBootHost = found;
        mHostNode = found.node;
        setState(State::BootLoader);
        say(description() + " is the boot loader " + mHostNode + " on the host");
        return true;
    }
    const ConfigfsGadget::HostNode found = hid().findHostNode(mHidDevice);
    mHostNode = found.node;
    if (mHostNode.empty()) {
        if (mHostWaitWarning && Clock::now() > *mHostWaitWarning) {
            mHostWaitWarning.reset();
            say(description() + ": no hidraw node on this machine yet (are usbhid and hid_generic loaded?)");
        }
        return false;
    }
    // Kept after an unplug, so the next search can tell a lingering node of this enumeration from
    // a new one.
    mHidDevice = found.hidDevice;
    setState(State::Present);
    say(description() + " is " + mHostNode + " on the host");
    return true;
}

// Takes every report that waits; the node is non-blocking, so an empty one ends the loop with
// EAGAIN.
void GadgetDevice::readReports()
{
    // Checked again after each report because handle() may unplug the unit, which closes the node
    // and sets mFd to -1.
    while (mFd >= 0) {
        uint8_t buffer[ReportSize];
        const ssize_t count = ::read(mFd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        // A shorter report reaches the device padded with zeros, as the library models it.
        Report report {};
        std::memcpy(report.data(), buffer, size_t(count));
        handle(report);
    }
}

// An unplug by fault, with a timed return if one is configured. The time is set after unplug(),
// which would clear it.
void GadgetDevice::leave(const std::string &cause)
{
    unplug(cause);
    if (mFaults.replugMs)
        mReplugAt = Clock::now() + std::chrono::milliseconds(*mFaults.replugMs);
}

// Takes one report through the fault plan, the log and the model in that order. Reports that are
// lost or swallowed are counted and logged too, but do not reach the model's handle().
void GadgetDevice::handle(const Report &report)
{
    const Clock::time_point now = Clock::now();
    // Measures how long the host took from the last written answer to its next report. The reset
    // keeps further reports without an answer in between out of the figures.
    if (mAnswerWritten) {
        mTurnarounds.push_back(
            uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now - *mAnswerWritten).count()));
        mAnswerWritten.reset();
    }
    if (!mFirstReport)
        mFirstReport = now;
    mLastReport = now;
    ++mReports;
    const FaultPlan::Fate fate = mPlan.next(mIndex, report);
    if (fate.counted)
        mModel.countOutputReport();
    // Effects due before the report already apply to it: a stall here swallows this very report,
    // while one in fate.after begins with the next.
    takeEffect(fate.before);
    // The report has reached the device, so the host's write has succeeded; the device leaves instead of
    // acting on it.
    if (fate.lost) {
        mLog.record(TrafficEntry::Out, mIndex, report, "unplugged");
        leave(fate.cause);
        return;
    }
    const bool swallowed = mStalled || mHung;
    mLog.record(TrafficEntry::Out, mIndex, report, swallowed ? "stalled" : "");
    if (!swallowed) {
        if (const std::optional<Report> answer = mModel.handle(report))
            queueAnswer(*answer);
        // The status line shows the stored number.
        if (Wire::code(report) == Wire::SetSerialNumber)
            mChanged = true;
        // The flash is written out after an image check as well, not just at an unplug; the
        // writing itself waits for dumpFlashIfDue().
        if (Wire::code(report) == Wire::VerifyImageCrc)
            mFlashDumpDue = true;
    }
    takeEffect(fate.after);
    // At most one of the two unplugs happens, and the plan's own goes first. Page 0 means that the
    // report completed no page, so with unplugAfterPage at 3 the unit leaves on the report that
    // gives page 3.
    if (fate.after.unplug)
        leave(fate.cause);
    else if (fate.page && due(mFaults.unplugAfterPage, fate.page))
        leave("unplug after page " + std::to_string(fate.page));
}

// A second device is the host's bus's to add: main() says that it is ignored. An unplug is the caller's,
// who knows its cause.
void GadgetDevice::takeEffect(const FaultPlan::Effects &effects)
{
    // Effects are only switched on here; a missing flag does not end a stall or hang that already
    // holds.
    if (effects.stall)
        mStalled = true;
    if (effects.hang)
        mHung = true;
    if (effects.busy)
        mModel.setBusyForever();
}

void GadgetDevice::queueAnswer(const Report &answer)
{
    // When the queue is full the newest answer is lost and the older ones stay: with 64 waiting,
    // the 65th is dropped.
    if (mAnswers.size() >= MaxQueuedAnswers) {
        mLog.record(TrafficEntry::In, mIndex, answer, "dropped");
        ++mAnswersDropped;
        return;
    }
    mLog.record(TrafficEntry::In, mIndex, answer);
    mAnswers.push_back(answer);
    // Tried at once; what the node does not take now stays queued for a later call.
    writeAnswers();
}

void GadgetDevice::writeAnswers()
{
    while (mFd >= 0 && !mAnswers.empty()) {
        const ssize_t count = ::write(mFd, mAnswers.front().data(), ReportSize);
        // An answer leaves the queue only after it was written whole, so one that met EAGAIN stays
        // in front and the order holds.
        if (count == ssize_t(ReportSize)) {
            mAnswers.pop_front();
            ++mAnswersSent;
            mAnswerWritten = Clock::now();
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // EAGAIN: the host has not taken the last answer yet.
        if (count < 0 && errno == EAGAIN)
            return;
        // ESHUTDOWN: the host has let go of the device (deconfigured it); its answers go with it.
        mAnswersDropped += mAnswers.size();
        mAnswers.clear();
    }
}

bool GadgetDevice::startsAsBootLoader() const
{
    // As the library decides at power-on: flash the model never changed below the FPGA image holds the
    // factory's firmware, unless the configuration says it holds none.
    return mModel.cpuAreaChanged() ? !holdsCpuBootImage(mModel.flash())
                                   : factoryFlashLacksCpuImage(mConfig, mIndex);
}

// Answers the waiting control requests one by one. A start request may unplug the boot loader
// within this loop; its gadget object stays, and requests still waiting are then stalled.
void GadgetDevice::serveBootLoader()
{
    if (!mBootGadget)
        return;
    while (const std::optional<BootLoaderGadget::Request> request = mBootGadget->nextRequest()) {
        // A request that raced an unbind: nobody waits for its answer.
        if (!mAsBootLoader) {
            mBootGadget->stall();
            continue;
        }
        handleBootRequest(*request);
    }
}

// Turns a control request into a load or a start of the boot loader model, and ends it on the bus
// by a stall, an acknowledgement, reading its data or an unplug.
void GadgetDevice::handleBootRequest(const BootLoaderGadget::Request &request)
{
    ++mBootRequests;
    const std::string text
        = describeControl(request.requestType, request.request, request.value, request.index, request.length);
    const auto stall = [&] {
        ++mBootStalls;
        mBootGadget->stall();
        mLog.recordControl(mIndex, text, nullptr, 0, "stalled");
    };
    if (request.requestType != BootLoaderRequestType || request.request != BootLoaderRequest) {
        mBootLoader.refuseRequest(request.requestType, request.request,
            "the boot loader takes 0xA0 vendor requests to the device only");
        stall();
        return;
    }
    // The value field holds the low half of the address and the index field the high half: value
    // 0x1000 with index 0x4000 gives 0x40001000.
    const uint32_t address = request.value | uint32_t(request.index) << 16;
    const bool start = request.length == 0;
    // Reading a request's data acknowledges it, so whatever stalls it must be known before: a fault, or a
    // length or address the model refuses whatever the data. The model counts the request all the same.
    const BootLoader::RequestFault fault = mBootLoader.pendingFault();
    // Added in 64 bits, so the sum cannot wrap. A load may end exactly at the top of the address
    // space: 0xFFFFFF00 with length 0x100 passes, with 0x101 it is refused.
    const bool refusedUnread
        = request.length > BootLoaderMaxTransfer || uint64_t(address) + request.length > (uint64_t(1) << 32);
    if (fault != BootLoader::RequestFault::None || refusedUnread) {
        // Zeros of the announced length take the place of data that is not read, so the model
        // still sees a request of the right size.
        const std::vector<uint8_t> unread(request.length, 0);
        if (start)
            mBootLoader.start(address);
        else
            mBootLoader.load(address, unread.data(), unread.size());
        if (fault == BootLoader::RequestFault::Unplug) {
            mLog.recordControl(mIndex, text, nullptr, 0, "unplugged");
            leave("the boot loader's unplug fault");
        } else {
            stall();
        }
        return;
    }
    std::string error;
    if (start) {
        // Acknowledged before the model starts anything, because started() may unbind the gadget
        // and the host's request could then no longer complete.
        if (!mBootGadget->acknowledge(error)) {
            say(description() + ": boot loader: " + error);
            return;
        }
        mLog.recordControl(mIndex, text, nullptr, 0);
        ++mBootStarts;
        started(mBootLoader.start(address));
        return;
    }
    // Large enough for any length that gets here, as longer requests were refused above.
    uint8_t data[BootLoaderMaxTransfer];
    const long count = mBootGadget->readData(data, request.length, error);
    if (count < 0) {
        say(description() + ": boot loader: " + error);
        return;
    }
    // The data has been read and so acknowledged; a refusal by the model can no longer become a
    // stall and shows only in the log.
    const bool taken = mBootLoader.load(address, data, size_t(count));
    mLog.recordControl(mIndex, text, data, size_t(count), taken ? "" : "refused after its data");
}

// Carries out what the model made of a start request. The boot loader is unplugged before the HID
// gadget is bound, since both use the same controller.
void GadgetDevice::started(BootLoader::Start start)
{
    std::string error;
    // Uses unplug() rather than leave(): a start is no fault, so the configured replug delay does
    // not apply.
    const auto leaveBootLoader = [&](const std::string &cause) {
        unplug(cause);
        mReplugAt.reset();
    };
    switch (start) {
    case BootLoader::Start::Runs:
        leaveBootLoader("the boot loader started the CPU image");
        if (!plugQpix(mModel.productId(), error))
            say(description() + ": cannot come back as the Q-PIX: " + error);
        break;
    // The unit stays plugged in as the boot loader, so the host can load again.
    case BootLoader::Start::WrongImage:
        say(description() + ": the boot loader did not start: "
            + (mBootLoader.errors().empty() ? std::string("no reason given") : mBootLoader.errors().back()));
        break;
    // Nothing brings the unit back here; it stays out until plug() is called.
    case BootLoader::Start::Vanishes:
        leaveBootLoader("the started CPU image vanished");
        break;
    case BootLoader::Start::Foreign:
        leaveBootLoader("the boot loader started a foreign image");
        if (!plugQpix(mConfig.unknownProductId, error))
            say(description() + ": cannot come back as another product: " + error);
        break;
    case BootLoader::Start::Elsewhere:
        leaveBootLoader("the boot loader started the CPU image, which comes up elsewhere");
        // The new gadget is made after the unplug, which would have thrown it away, and plugQpix()
        // then binds it through hid().
        if (!moveElsewhere(error) || !plugQpix(mModel.productId(), error))
            say(description() + ": cannot come up on another controller: " + error);
        break;
    }
}

// Takes the first free controller in natural order. If the gadget cannot be made there, the search
// ends with that error; mElsewhere is set only after success.
bool GadgetDevice::moveElsewhere(std::string &error)
{
    // A controller of its own is a bus of its own: another port, while the boot loader's stays empty.
    for (const std::string &controller : deviceControllers()) {
        if (controller == mGadget.controller() || !controllerFree(controller))
            continue;
        auto gadget = std::make_unique<ConfigfsGadget>(
            controller, identityFor(mConfig, mModel.productId()), mOutEndpoint);
        if (!gadget->create(error))
            return false;
        mElsewhere = std::move(gadget);
        return true;
    }
    error = "no free device controller";
    return false;
}

// However often a dump was asked for since the last call, the flash is written once.
void GadgetDevice::dumpFlashIfDue()
{
    if (mFlashDumpDue)
        dumpFlash();
}

void GadgetDevice::dumpFlash()
{
    // Cleared before the attempt, so a failed write is reported once and not repeated until
    // something asks for a dump again.
    mFlashDumpDue = false;
    if (mFlashFile.empty())
        return;
    // Written aside and renamed, so a reader never meets half a flash.
    const std::string partial = mFlashFile + ".partial";
    if (!mModel.flash().dump(partial) || std::rename(partial.c_str(), mFlashFile.c_str()) != 0)
        say(description() + ": cannot write the flash file " + mFlashFile + ": " + std::strerror(errno));
}

std::string GadgetDevice::statusLine() const
{
    // Indexed by the state's number, so the order must match that of the State enumeration.
    static const char *const names[] = {"unplugged", "bound", "present", "boot-loader"};
    char text[512];
    // The node is shown only while the host has it, because mHostNode keeps its old name after an
    // unplug. The product is the HID gadget's, even while the unit is the boot loader.
    std::snprintf(text, sizeof text,
        "device=%zu controller=%s product=0x%04x serial=%s state=%s node=%s since=%.3f", mIndex,
        hid().controller().c_str(), hid().productId(), mModel.serialText().c_str(), names[int(mState)],
        mHostNode.empty() || (mState != State::Present && mState != State::BootLoader) ? "-"
                                                                                       : mHostNode.c_str(),
        monotonicSeconds(mStateSince));
    return text;
}

// Totals over the whole run, as plugging in again resets none of the counters. Parts with nothing
// to report are left out.
std::string GadgetDevice::summary() const
{
    std::string text = description() + ": " + std::to_string(mReports) + " reports received, "
        + std::to_string(mAnswersSent) + " answers sent";
    if (mAnswersDropped)
        text += ", " + std::to_string(mAnswersDropped) + " answers dropped";
    if (mFirstReport) {
        char span[64];
        std::snprintf(span, sizeof span, " in %.3f s",
            std::chrono::duration<double>(mLastReport - *mFirstReport).count());
        text += span;
    }
    if (!mTurnarounds.empty()) {
        std::vector<uint32_t> sorted = mTurnarounds;
        std::sort(sorted.begin(), sorted.end());
        // Picks a value by its rank, rounded down: of 200 sorted times the median is index 99 and
        // p99 index 197. The list must not be empty, or size() - 1 would wrap. Times are in
        // microseconds, hence the division by 1000 below.
        const auto at = [&sorted](double share) { return sorted[size_t(share * double(sorted.size() - 1))]; };
        char turnaround[160];
        std::snprintf(turnaround, sizeof turnaround,
            "; the host's next report came %.3f ms after an answer (median of %zu; p99 %.3f ms, max %.3f ms)",
            at(0.5) / 1000.0, sorted.size(), at(0.99) / 1000.0, sorted.back() / 1000.0);
        text += turnaround;
    }
    if (mBootRequests) {
        text += "; as the boot loader " + std::to_string(mBootRequests) + " control requests, "
            + std::to_string(mBootStalls) + " stalled, " + std::to_string(mBootStarts) + " start requests";
    }
    return text;
}

} // namespace VirtualQpix::Usb
