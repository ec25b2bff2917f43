#pragma once

#include "bootloader.h"
#include "bootloadergadget.h"
#include "configfsgadget.h"
#include "devicemodel.h"
#include "faultplan.h"
#include "trafficlog.h"
#include "virtualqpix.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VirtualQpix::Usb {

// One DEVICE of the command line.
struct PluggedDevice
{
    uint16_t productId = HdmiProductId;
    std::string serial; // empty: the configuration's
    std::string controller; // empty: the next free one
    std::string flashFile; // empty: none
    bool bootLoader = false; // its flash holds no CPU image, as QPIX_VIRTUAL_BOOT_LOADER=1 says for all
};

// What only the gadget can do; the model's own faults come with its Config.
struct GadgetFaults
{
    std::optional<int> unplugAfterPage; // the Nth page program is carried out, then the device leaves
    std::optional<int> replugMs; // a device that a fault unplugged comes back after this long
};

// One Q-PIX on the USB bus: the device model behind a configfs gadget. The faults the virtual Q-PIX
// library applies on its bus are applied here, counted per device. A unit whose flash holds no CPU image
// comes up as its CPU's boot loader instead, a gadget of its own on the same controller.
class GadgetDevice
{
public:
    using Clock = std::chrono::steady_clock;
    // BootLoader: the host has enumerated the boot loader's gadget.
    enum class State { Unplugged, Bound, Present, BootLoader };

    GadgetDevice(size_t index, const PluggedDevice &plugged, const Config &config, const GadgetFaults &faults,
        bool outEndpoint, TrafficLog &log);
    GadgetDevice(const GadgetDevice &) = delete;
    GadgetDevice &operator=(const GadgetDevice &) = delete;

    // Makes the gadget, and plugs it in unless `plugIn` is false (then a `plug` does).
    bool start(bool plugIn, std::string &error);
    void stop();
    bool plug(std::string &error);
    void unplug(const std::string &cause);

    int fd() const { return mFd; }
    bool wantsWrite() const { return mFd >= 0 && !mAnswers.empty(); }
    void readReports();
    void writeAnswers();
    // ep0 of the boot loader's function once it is made, -1 before.
    int bootLoaderFd() const { return mBootGadget ? mBootGadget->eventFd() : -1; }
    void serveBootLoader();

    // While plugged in but not yet seen by the host: looks for the host's node. True when found.
    bool lookForHostNode();
    State state() const { return mState; }
    std::optional<Clock::time_point> replugTime() const { return mReplugAt; }

    void setStalled(bool stalled)
    {
        mStalled = stalled;
        mHung = mHung && stalled;
    }
    void setBusyForever() { mModel.setBusyForever(); }
    void dumpFlash();
    // Writing 16 MiB takes a while: it waits until the reports at hand are answered and the status is out.
    void dumpFlashIfDue();

    std::string description() const;
    std::string statusLine() const;
    std::string summary() const;
    // True once after each change of state, for whoever writes the status file.
    bool takeChange();

private:
    // The power-on's choice: a unit without a CPU image to run comes up as the boot loader.
    bool startsAsBootLoader() const;
    bool plugBootLoader(std::string &error);
    // The HID gadget, as `productId`: the model's own, or a foreign product a faulty start brings up.
    bool plugQpix(uint16_t productId, std::string &error);
    // The HID gadget in use: the unit's own, or the one on another controller after an `elsewhere` start.
    ConfigfsGadget &hid() { return mElsewhere ? *mElsewhere : mGadget; }
    const ConfigfsGadget &hid() const { return mElsewhere ? *mElsewhere : mGadget; }
    // Makes the HID gadget on the first free controller but its own; bound by plugQpix().
    bool moveElsewhere(std::string &error);
    void handleBootRequest(const BootLoaderGadget::Request &request);
    void started(BootLoader::Start start);
    void leave(const std::string &cause);
    void handle(const Report &report);
    void takeEffect(const FaultPlan::Effects &effects);
    void queueAnswer(const Report &answer);
    void setState(State state);

    size_t mIndex;
    Config mConfig; // the model points here
    DeviceModel mModel;
    FaultPlan mPlan {&mConfig};
    GadgetFaults mFaults;
    std::string mFlashFile;
    bool mOutEndpoint;
    ConfigfsGadget mGadget;
    std::unique_ptr<ConfigfsGadget> mElsewhere; // until the next unplug
    BootLoader mBootLoader;
    std::unique_ptr<BootLoaderGadget> mBootGadget; // made when first needed
    TrafficLog &mLog;

    int mFd = -1;
    State mState = State::Unplugged;
    Clock::time_point mStateSince = Clock::now();
    bool mChanged = false;
    std::string mHostNode;
    std::string mHidDevice;
    bool mAsBootLoader = false; // the boot loader's gadget is bound, not the Q-PIX's
    BootLoaderGadget::HostDevice mBootHost;
    std::optional<Clock::time_point> mReplugAt;
    std::optional<Clock::time_point> mHostWaitWarning;
    bool mStalled = false;
    bool mHung = false; // a serial number stalled it, until its next power-on
    bool mFlashDumpDue = false;
    std::deque<Report> mAnswers;

    uint64_t mBootRequests = 0;
    uint64_t mBootStalls = 0;
    uint64_t mBootStarts = 0;
    uint64_t mReports = 0; // received, whatever their fate
    uint64_t mAnswersSent = 0;
    uint64_t mAnswersDropped = 0;
    std::optional<Clock::time_point> mFirstReport;
    Clock::time_point mLastReport;
    std::optional<Clock::time_point> mAnswerWritten;
    // From an answer written to the host's next report, in microseconds: the round trip through the stack.
    std::vector<uint32_t> mTurnarounds;
};

// One line on standard output, flushed: tests and people follow it as it happens.
void say(const std::string &text);
std::string modelName(uint16_t productId);
// Seconds on the clock that every process shares (CLOCK_MONOTONIC), as the status file gives them.
double monotonicSeconds(GadgetDevice::Clock::time_point time);

} // namespace VirtualQpix::Usb
