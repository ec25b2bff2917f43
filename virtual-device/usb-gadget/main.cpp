// qpix-usb-gadget: the virtual Q-PIX as a real USB device, for running the shipped programs through the
// kernel's USB, HID and hidraw drivers.
#include "configfsgadget.h"
#include "gadgetdevice.h"
#include "trafficlog.h"
#include "virtualqpix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace VirtualQpix;
using namespace VirtualQpix::Usb;

namespace {

// Milliseconds the main loop sleeps at most while a device is Bound; each wake calls
// lookForHostNode() again.
constexpr int LookForHostMs = 20;

const char Usage[] = R"(Usage: qpix-usb-gadget [OPTIONS] [DEVICE...]

Plugs virtual Q-PIXs into this machine's USB bus: one USB HID gadget (configfs, usb_f_hid) per DEVICE, each
on a device controller of its own, answered by the virtual Q-PIX's device model. Runs as root until SIGTERM,
SIGINT or SIGHUP, then takes its gadgets apart.

A device whose flash holds no CPU image (QPIX_VIRTUAL_BOOT_LOADER=1 at start, or plugged in again after its
CPU image was cut short, say by --unplug-after-page with --replug-ms) comes up as its CPU's boot loader
instead: USB 04b4:00f3, one vendor-class interface without endpoints (FunctionFS, usb_f_fs). It takes 0xa0
vendor requests into RAM (up to 4096 bytes each) and stalls every other request; a zero-length 0xa0 request
starts the image. When RAM holds the expected CPU image (QPIX_VIRTUAL_BOOT_IMAGE, default this build's),
the boot loader leaves the bus and the Q-PIX comes up in its place, its flash as it was. Faults:
QPIX_VIRTUAL_BOOT_FAULT=refuse:N (the Nth 0xa0 request is stalled), unplug:N (the device leaves the bus
there), vanish (nothing comes up after the start), foreign (product 0x15af comes up instead).

DEVICE is hdmi, sdi, unknown or a product id (0x15af), with optional settings after commas:
  hdmi,serial=0000000001,udc=dummy_udc.1,flash=/tmp/flash.bin
  serial=TEXT   the serial number (up to 10 characters; default QPIX_VIRTUAL_SERIAL or 0123456789)
  udc=NAME      the device controller (default: the next free one in /sys/class/udc)
  flash=FILE    receives the whole flash (16 MiB) on every verifyImageCrc, at an unplug and at exit
  boot-loader   its flash holds no CPU image (QPIX_VIRTUAL_BOOT_LOADER=1 for this device alone)
Without a DEVICE, QPIX_VIRTUAL_DEVICES chooses (default hdmi; hdmi*N for N units). usb_f_hid serves at
most four devices at once.

Options:
  --log FILE             append every report, both ways, and every control request of a boot loader
                         to FILE (default QPIX_VIRTUAL_LOG)
  --status FILE          keep one line per device in FILE: its controller, state (unplugged, bound,
                         present or boot-loader) and node (/dev/hidrawN, or the boot loader's
                         /dev/bus/usb/BBB/DDD)
  --control FIFO         take commands from FIFO, one a line (made if missing): unplug [N], plug [N],
                         stall [N], unstall [N], busy [N], dump [N], quit
  --unplug-after-page N  the Nth page program is carried out, then the device leaves the bus
  --replug-ms MS         a device that a fault unplugged comes back after MS milliseconds
  --unplugged            every device waits unplugged for a plug on the control FIFO
  --no-out-endpoint      output reports travel as SET_REPORT on the control endpoint
  -h, --help             this text

The model reads the virtual Q-PIX's QPIX_VIRTUAL_* settings (virtual-device/README.md): versions, serial
number, busy polls, guard values, and the faults QPIX_VIRTUAL_UNPLUG_AFTER_REPORTS, _UNPLUG_AT_PAGE,
_STALL_AFTER_REPORTS, _FAULT_AT_REPORT (unplug, stall, busy), _BUSY_FOREVER, _REJECT_SERIAL,
_STALL_AT_SERIAL, _SERIAL_READBACK, _BOOT_FAULT, counted per device (only on unit QPIX_VIRTUAL_FAULT_UNIT
when that is set). QPIX_VIRTUAL_ABSENT and _BOOT_UNITS name devices by their number from 0: the first stay
unplugged until `plug N`, the others come up as boot loaders.
)";

// The command line merged with the environment's defaults. Once parseArguments() returns,
// `devices` holds at least one entry, but a `controller` may still be empty until
// assignControllers() fills it.
struct Options
{
    std::vector<PluggedDevice> devices;
    std::string logFile;
    std::string statusFile;
    std::string controlFile;
    GadgetFaults faults;
    bool outEndpoint = true;
    bool unplugged = false;
};

// Ends the process with status 2, which sets a wrong command line apart from a failure at run time
// (1). As it never returns, callers may use an optional right after the check that calls it.
[[noreturn]] void refuse(const std::string &text)
{
    std::fprintf(stderr, "qpix-usb-gadget: %s\n\n%s", text.c_str(), Usage);
    std::exit(2);
}

// Base 0 lets strtol take the prefix into account: "0x15af" gives 5551, "10" gives 10 and "010"
// gives 8. Both limits are inclusive.
std::optional<long> number(const std::string &text, long minimum, long maximum)
{
    if (text.empty() || text[0] == '-')
        return std::nullopt;
    // strtol leaves errno alone on success, so an older error would otherwise look like an
    // overflow.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    // Overflow shows only in errno, and trailing text only in `end`: "12x" stops at the x and is
    // refused instead of passing as 12.
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

// The words are tried before the number. The range starts at 1, so a product id of 0 is refused
// like an unknown word.
std::optional<uint16_t> productId(const std::string &model, const Config &config)
{
    if (model == "hdmi")
        return HdmiProductId;
    if (model == "sdi")
        return SdiProductId;
    if (model == "unknown")
        return config.unknownProductId;
    if (const auto value = number(model, 1, UINT16_MAX))
        return uint16_t(*value);
    return std::nullopt;
}

// Splits at commas: "sdi,serial=42,boot-loader" becomes the model "sdi" and two settings. The
// model must come first; settings may follow in any order, and a repeated one overrides the
// earlier. Whatever is not given stays empty, for the defaults to fill later.
PluggedDevice parseDevice(const std::string &text, const Config &config)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        parts.push_back(part);
    PluggedDevice plugged;
    // An empty text yields no parts at all, so this is checked before front() is used.
    const auto product = parts.empty() ? std::nullopt : productId(parts.front(), config);
    if (!product)
        refuse("'" + text + "' names no model: hdmi, sdi, unknown or a product id");
    plugged.productId = *product;
    // Each branch tests the key together with its value, so a known key with a bad value, such as
    // an empty serial, ends in the same refusal as an unknown key.
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t equals = parts[i].find('=');
        // Without an '=', `equals` is npos and the whole part becomes the key. With several, only
        // the first one splits, so a value may itself contain '='.
        const std::string key = parts[i].substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : parts[i].substr(equals + 1);
        // A plain flag: "boot-loader=1" does not match here and is refused.
        if (key == "boot-loader" && equals == std::string::npos)
            plugged.bootLoader = true;
        else if (key == "serial" && !value.empty() && value.size() <= 10)
            plugged.serial = value;
        else if (key == "udc" && !value.empty() && value.find('/') == std::string::npos)
            plugged.controller = value;
        else if (key == "flash" && !value.empty())
            plugged.flashFile = value;
        else
            refuse("'" + parts[i] + "' in '" + text
                + "': expected serial=TEXT (1-10 characters), udc=NAME, flash=FILE or boot-loader");
    }
    return plugged;
}

// Turns the configuration's device set into the same list that DEVICE arguments would give. Called
// only when the command line names no device.
std::vector<PluggedDevice> devicesOf(const Config &config)
{
    std::vector<PluggedDevice> devices;
    const auto add = [&devices](uint16_t id) {
        PluggedDevice plugged;
        plugged.productId = id;
        devices.push_back(plugged);
    };
    // Units of one model as the library numbers them: serial numbers and flash files of their own.
    const auto addUnits = [&](uint16_t id) {
        // At least one unit is made, even when config.units is 0 or less.
        for (int unit = 0; unit < std::max(config.units, 1); ++unit) {
            add(id);
            // Unit 0 keeps its empty serial, which stands for the configuration's, and gets its
            // flash file in parseArguments().
            if (unit == 0)
                continue;
            devices.back().serial = unitSerial(config.serial, unit);
            // The unit number keeps the files apart: with "/tmp/flash.bin", unit 1 writes
            // "/tmp/flash.bin.1".
            if (!config.flashFile.empty())
                devices.back().flashFile = config.flashFile + "." + std::to_string(unit);
        }
    };
    switch (config.devices) {
    // The list stays empty, which parseArguments() refuses.
    case DeviceSet::None:
        break;
    case DeviceSet::Hdmi:
        addUnits(HdmiProductId);
        break;
    case DeviceSet::HdmiTwoInterfaces:
        add(HdmiProductId);
        break;
    case DeviceSet::Sdi:
        addUnits(SdiProductId);
        break;
    // config.units multiplies only the sets of a single model; this one is always one of each.
    case DeviceSet::HdmiAndSdi:
        add(HdmiProductId);
        add(SdiProductId);
        break;
    case DeviceSet::Unknown:
        add(config.unknownProductId);
        break;
    }
    return devices;
}

// Collects the options first and parses the devices after the loop, so that --help works whatever
// DEVICE stands before it. Values left empty then fall back to `config`.
Options parseArguments(int argc, char **argv, const Config &config)
{
    Options options;
    std::vector<std::string> devices;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        // Only an argument that starts with "--" and has more after it is split at '='. A device
        // such as "hdmi,serial=1" therefore keeps its '=' for parseDevice().
        const bool option = argument.size() > 2 && argument.compare(0, 2, "--") == 0;
        const size_t equals = argument.find('=');
        // Kept apart from `value` because "--log=" gives an empty value, which is not the same as
        // none: it must not swallow the next argument.
        bool inlineValue = false;
        if (option && equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            inlineValue = true;
        }
        // Serves both "--log=FILE" and "--log FILE". The second form moves `i` past the value, so
        // each option may call this only once.
        const auto takeValue = [&]() {
            if (inlineValue)
                return value;
            if (i + 1 >= argc)
                refuse(argument + " needs a value");
            // The explicit std::string gives both returns the same type, which the lambda's
            // deduced return type requires.
            return std::string(argv[++i]);
        };
        if (argument == "-h" || argument == "--help") {
            std::fputs(Usage, stdout);
            std::exit(0);
        } else if (argument == "--log") {
            options.logFile = takeValue();
        } else if (argument == "--status") {
            options.statusFile = takeValue();
        } else if (argument == "--control") {
            options.controlFile = takeValue();
        } else if (argument == "--unplug-after-page") {
            const auto count = number(takeValue(), 1, INT_MAX);
            if (!count)
                refuse("--unplug-after-page needs a page count from 1");
            options.faults.unplugAfterPage = int(*count);
        } else if (argument == "--replug-ms") {
            const auto ms = number(takeValue(), 0, INT_MAX);
            if (!ms)
                refuse("--replug-ms needs a number of milliseconds");
            options.faults.replugMs = int(*ms);
        } else if (argument == "--no-out-endpoint" && !inlineValue) {
            // A switch takes no value: with an inline one it falls through to the refusal below.
            options.outEndpoint = false;
        } else if (argument == "--unplugged" && !inlineValue) {
            options.unplugged = true;
        } else if (!option && (argument.empty() || argument[0] != '-')) {
            devices.push_back(argument);
        } else {
            refuse("unknown option " + argument);
        }
    }
    for (const std::string &device : devices)
        options.devices.push_back(parseDevice(device, config));
    if (devices.empty())
        options.devices = devicesOf(config);
    // Must come before the defaults below, as front() needs a device to exist.
    if (options.devices.empty())
        refuse("nothing to plug in (QPIX_VIRTUAL_DEVICES=none and no DEVICE)");
    if (options.logFile.empty())
        options.logFile = config.logFile;
    // The configuration names a single flash file, so only the first device gets it, and only if
    // it named none itself.
    if (options.devices.front().flashFile.empty())
        options.devices.front().flashFile = config.flashFile;
    return options;
}

// Settings of the library that act on a host's hidapi calls, which a USB device cannot reach.
void warnAboutHostSettings(const Config &config)
{
    std::vector<std::string> ignored;
    if (config.devices == DeviceSet::HdmiTwoInterfaces)
        ignored.push_back("QPIX_VIRTUAL_DEVICES=hdmi-2if (one interface is plugged in)");
    if (config.failWrite || config.failAllWrites)
        ignored.push_back("QPIX_VIRTUAL_FAIL_WRITE");
    if (config.failPageProgram)
        ignored.push_back("QPIX_VIRTUAL_FAIL_PAGE_PROGRAM");
    if (config.secondDeviceAfter)
        ignored.push_back("QPIX_VIRTUAL_SECOND_DEVICE_AFTER");
    if (config.faultAtReport && config.faultAtReport->kind == FaultAtReport::SecondDevice)
        ignored.push_back("QPIX_VIRTUAL_FAULT_AT_REPORT=second");
    // An appearance at enumeration 1 counts as not set.
    if (config.appearAtEnumeration != 1)
        ignored.push_back("QPIX_VIRTUAL_APPEAR_AT_ENUMERATION");
    if (config.openDenied)
        ignored.push_back("QPIX_VIRTUAL_OPEN_DENIED (make the node unreadable instead)");
    if (config.latencyUs)
        ignored.push_back("QPIX_VIRTUAL_LATENCY_US");
    if (config.expiredReadMs)
        ignored.push_back("QPIX_VIRTUAL_EXPIRED_READ_MS");
    // Compared with a default Config, so a value set explicitly to the default brings no message.
    if (config.bootAppearMs != Config().bootAppearMs)
        ignored.push_back(
            "QPIX_VIRTUAL_BOOT_APPEAR_MS (the host's enumeration decides when the Q-PIX appears)");
    for (const std::string &setting : ignored)
        say("ignoring " + setting + ": it acts on the host's hidapi calls, which a USB device never sees");
}

// Every controller named by a device, then free ones in order for the rest.
bool assignControllers(std::vector<PluggedDevice> &devices, std::string &error)
{
    // The named controllers are gathered before any is handed out, so that a device cannot be
    // given one that a later device names. With dummy_udc.0 and dummy_udc.1 free, "hdmi
    // sdi,udc=dummy_udc.0" puts the first device on dummy_udc.1.
    std::vector<std::string> taken;
    for (const PluggedDevice &device : devices) {
        if (!device.controller.empty())
            taken.push_back(device.controller);
    }
    const std::vector<std::string> controllers = deviceControllers();
    // Only ever moves forward through the list, so no controller is handed out twice and those
    // handed out need not be added to `taken`.
    auto next = controllers.begin();
    for (PluggedDevice &device : devices) {
        if (!device.controller.empty())
            continue;
        // Passes over controllers that a device names and those that are already in use.
        while (next != controllers.end()
            && (std::find(taken.begin(), taken.end(), *next) != taken.end() || !controllerFree(*next)))
            ++next;
        if (next == controllers.end()) {
            error = "no free device controller for every device in /sys/class/udc ("
                + std::to_string(controllers.size()) + " there; load dummy_hcd with num=N for N of them)";
            return false;
        }
        device.controller = *next++;
    }
    return true;
}

// Reads commands from the FIFO without ever blocking the main loop. Until open() succeeds the
// descriptor is -1, which poll() ignores, so a run without --control can poll it all the same.
class ControlFifo
{
public:
    // Uses an existing FIFO or makes one that only its owner may open. A path to anything else is
    // refused and left as it is.
    bool open(const std::string &path, std::string &error)
    {
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) != 0) {
            if (::mkfifo(path.c_str(), 0600) != 0) {
                error = "cannot make the control FIFO " + path + ": " + std::strerror(errno);
                return false;
            }
        } else if (!S_ISFIFO(info.st_mode)) {
            error = path + " exists and is no FIFO";
            return false;
        }
        // Read and write, so that writers never wait for us and their closing never ends our reading.
        mFd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (mFd < 0)
            error = path + ": " + std::strerror(errno);
        return mFd >= 0;
    }
    int fd() const { return mFd; }

    // Returns the complete lines and keeps an unfinished one for the next call: after "unplug
    // 0\nplu" it returns "unplug 0" and holds "plu" until the rest and its newline arrive.
    std::vector<std::string> lines()
    {
        char buffer[512];
        ssize_t count;
        // Drains the FIFO until read() fails with nothing left. This relies on O_NONBLOCK; a
        // blocking descriptor would hang here.
        while ((count = ::read(mFd, buffer, sizeof buffer)) > 0)
            mPending.append(buffer, size_t(count));
        std::vector<std::string> complete;
        size_t newline;
        while ((newline = mPending.find('\n')) != std::string::npos) {
            complete.push_back(mPending.substr(0, newline));
            mPending.erase(0, newline + 1);
        }
        return complete;
    }

private:
    int mFd = -1;
    std::string mPending;
};

// Holds the devices with what concerns them together: the status file and the control commands. A
// device's position in `devices` is the number that commands use.
class Gadgets
{
public:
    explicit Gadgets(const Options &options)
        : mStatusFile(options.statusFile)
    { }

    // Held by pointer because a GadgetDevice can be neither copied nor moved, which a growing
    // vector of objects would need.
    std::vector<std::unique_ptr<GadgetDevice>> devices;

    // Writes the whole text to a second file and renames it over the first, so that a reader finds
    // either the old status or the new one, never half of it. A failure is reported and the
    // gadgets go on.
    void writeStatus()
    {
        if (mStatusFile.empty())
            return;
        std::string text;
        for (const auto &device : devices)
            text += device->statusLine() + "\n";
        const std::string partial = mStatusFile + ".partial";
        FILE *file = std::fopen(partial.c_str(), "we");
        const bool written = file && std::fputs(text.c_str(), file) >= 0;
        if (file)
            std::fclose(file);
        if (!written || std::rename(partial.c_str(), mStatusFile.c_str()) != 0)
            say("cannot write the status file " + mStatusFile + ": " + std::strerror(errno));
    }

    void removeStatus()
    {
        if (!mStatusFile.empty())
            ::unlink(mStatusFile.c_str());
    }

    // False when the command is "quit".
    bool command(const std::string &line)
    {
        // Only the first two words count; anything after them is ignored.
        std::stringstream words(line);
        std::string verb;
        std::string which;
        words >> verb >> which;
        if (verb.empty())
            return true;
        if (verb == "quit")
            return false;
        // Stays empty when the command gives no number, and then the command goes to every device.
        std::optional<size_t> index;
        if (!which.empty()) {
            // With two devices, 0 and 1 are accepted; "2" or "x" is reported and changes nothing.
            const auto value = number(which, 0, long(devices.size()) - 1);
            if (!value) {
                say("control: no device " + which + " in '" + line + "'");
                return true;
            }
            index = size_t(*value);
        }
        for (size_t i = 0; i < devices.size(); ++i) {
            if (index && *index != i)
                continue;
            GadgetDevice &device = *devices[i];
            std::string error;
            if (verb == "unplug") {
                device.unplug("control");
            } else if (verb == "plug") {
                // A device that cannot be plugged in is reported, and the loop goes on to the
                // others.
                if (!device.plug(error))
                    say(device.description() + ": cannot plug in: " + error);
            } else if (verb == "stall" || verb == "unstall") {
                // "unstall" also frees a device that a serial number had hung, since
                // setStalled(false) clears that state too.
                device.setStalled(verb == "stall");
            } else if (verb == "busy") {
                device.setBusyForever();
            } else if (verb == "dump") {
                device.dumpFlash();
            } else {
                // Returns at the first device, so an unknown command is reported once and not once
                // per device.
                say("control: unknown command '" + line + "'");
                return true;
            }
        }
        if (verb != "unplug" && verb != "plug")
            say("control: " + line);
        return true;
    }

private:
    std::string mStatusFile;
};

} // namespace

// Sets everything up, then runs one poll() loop for all devices in a single thread. Once the
// devices exist, every way out, including a failed start, goes through the stop() loop at the end,
// which takes the gadgets apart. Exits with 0 after a signal or "quit" and with 1 after a failure.
int main(int argc, char **argv)
{
    const Config config = configFromEnvironment();
    // Before the check for root, so that any user can read --help or see what is wrong with the
    // arguments.
    Options options = parseArguments(argc, argv, config);
    if (::geteuid() != 0) {
        std::fprintf(
            stderr, "qpix-usb-gadget: runs as root (configfs and the device controllers are root's)\n");
        return 1;
    }
    warnAboutHostSettings(config);
    std::string error;
    // The order matters: if gadgetRoot() fails, assignControllers() is not run and `error` keeps
    // the first cause.
    if (gadgetRoot(error).empty() || !assignControllers(options.devices, error)) {
        std::fprintf(stderr, "qpix-usb-gadget: %s\n", error.c_str());
        return 1;
    }

    // Signals arrive as readable data in the loop, never in the middle of a configfs change.
    sigset_t signals;
    // The signals must be blocked before the first gadget is made. Unblocked, their default action
    // would end the process with the gadgets still in place, and signalfd would not receive them.
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, number);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a closed pipe, say when the reader of the standard output has gone, then fails
    // with an error instead of ending the process before its cleanup.
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::fprintf(stderr, "qpix-usb-gadget: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    ControlFifo control;
    if (!options.controlFile.empty() && !control.open(options.controlFile, error)) {
        std::fprintf(stderr, "qpix-usb-gadget: %s\n", error.c_str());
        return 1;
    }

    // Declared before `gadgets`, hence destroyed after it: each device keeps a reference to this
    // log.
    TrafficLog log;
    log.configure(false, options.logFile);
    Gadgets gadgets(options);
    for (size_t i = 0; i < options.devices.size(); ++i) {
        gadgets.devices.push_back(std::make_unique<GadgetDevice>(
            i, options.devices[i], config, options.faults, options.outEndpoint, log));
    }
    int status = 0;
    for (const auto &device : gadgets.devices) {
        if (!device->start(!options.unplugged, error)) {
            std::fprintf(stderr, "qpix-usb-gadget: %s: %s\n", device->description().c_str(), error.c_str());
            // No return here: devices started before this one still have to be stopped, so the
            // loop is skipped and the cleanup runs.
            status = 1;
            break;
        }
    }

    bool running = status == 0;
    std::vector<pollfd> polled;
    while (running) {
        bool changed = false;
        for (const auto &device : gadgets.devices) {
            // The call stands left of `||` so that it runs for each device; the other way round,
            // the first change would keep the later devices from being asked.
            changed = device->lookForHostNode() || changed;
            changed = device->takeChange() || changed;
        }
        // Written before poll(), so that what changed in the last round is in the file before the
        // process sleeps.
        if (changed)
            gadgets.writeStatus();
        for (const auto &device : gadgets.devices)
            device->dumpFlashIfDue();

        // -1 waits without limit. wakeWithin() keeps the shortest wish: 500 and then 20 give 20.
        int timeoutMs = -1;
        const auto wakeWithin
            = [&timeoutMs](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
        const auto now = GadgetDevice::Clock::now();
        for (const auto &device : gadgets.devices) {
            if (device->state() == GadgetDevice::State::Bound)
                wakeWithin(LookForHostMs);
            if (const auto replug = device->replugTime()) {
                const auto left
                    = std::chrono::duration_cast<std::chrono::milliseconds>(*replug - now).count();
                // The cast cuts off fractions, so 12.7 ms left would become 12 and wake too early;
                // adding 1 makes it 13. A time already past gives 0, and poll() returns at once.
                wakeWithin(int(std::clamp<long long>(left + 1, 0, INT_MAX)));
            }
        }

        // Rebuilt each round because descriptors come and go as devices are plugged. The order is
        // fixed: signals, control, then two entries per device, at 2 + 2i and 3 + 2i.
        polled.clear();
        polled.push_back({signalFd, POLLIN, 0});
        polled.push_back({control.fd(), POLLIN, 0});
        // Two for each device: its HID gadget's node and its boot loader's ep0 (-1, which poll passes over,
        // until it is made).
        for (const auto &device : gadgets.devices) {
            // POLLOUT is asked for only while answers wait. A writable node with nothing to send
            // would otherwise wake poll() again and again.
            polled.push_back({device->fd(), short(POLLIN | (device->wantsWrite() ? POLLOUT : 0)), 0});
            polled.push_back({device->bootLoaderFd(), POLLIN, 0});
        }
        // After EINTR the round goes on with every revents still 0, so nothing is handled and only
        // the timed work is done.
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) {
            say(std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (polled[0].revents & POLLIN) {
            signalfd_siginfo info {};
            if (::read(signalFd, &info, sizeof info) > 0)
                say(std::string("stopping on ") + strsignal(int(info.ssi_signo)));
            break;
        }
        if (polled[1].revents & POLLIN) {
            // command() stands left of `&&`, so lines that came together with "quit" are still
            // carried out, and once false `running` stays false.
            for (const std::string &line : control.lines())
                running = gadgets.command(line) && running;
        }
        for (size_t i = 0; i < gadgets.devices.size(); ++i) {
            GadgetDevice &device = *gadgets.devices[i];
            const pollfd &hid = polled[2 + 2 * i];
            const pollfd &boot = polled[3 + 2 * i];
            // A command or an earlier step in this round may have changed the device's descriptor.
            // The events belong to the one that was polled, so they count only if it is still the
            // same, and each step checks anew.
            if (device.fd() == hid.fd && (hid.revents & POLLIN))
                device.readReports();
            if (device.fd() == hid.fd && (hid.revents & POLLOUT))
                device.writeAnswers();
            if (device.bootLoaderFd() == boot.fd && (boot.revents & POLLIN))
                device.serveBootLoader();
        }
        // Asked again after the events, since a fault in this round may have set a replug time. A
        // device without one is passed over.
        for (const auto &device : gadgets.devices) {
            const auto replug = device->replugTime();
            if (replug && GadgetDevice::Clock::now() >= *replug && !device->plug(error))
                say(device->description() + ": cannot plug in again: " + error);
        }
    }

    // Covers devices that never started too, after a failure further up.
    for (const auto &device : gadgets.devices) {
        device->stop();
        say(device->summary());
    }
    gadgets.removeStatus();
    return status;
}
