// The shipped `qpix-cli update --all` against 1, 4, 8 and 16 virtual Q-PIXs preloaded into it: wall time
// against one unit, host CPU per flash page per unit, and peak memory. The virtual devices run inside the
// measured process, so their own CPU and memory are measured apart by replaying one unit's traffic to them.
// The replay runs warm, without pauses; in the station every page starts after a wake-up, with cold caches,
// and that part of the devices' cost shows in the program's column. Every page pauses once, so the CPU one
// wake-up from a 2 ms sleep costs on this machine, printed with the figures, is the least a page can cost;
// the start of qpix-cli, also printed, is paid once per run and shared by its units.

#include "virtualqpix.h"

#include <hidapi.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int DefaultRuns = 3;
constexpr int DefaultUnits[] = {1, 4, 8, 16};
constexpr size_t ReportSize = 64;
constexpr uint8_t PgmFlashPage = 0x55;
constexpr int ReplayReadTimeoutMs = 1000;
constexpr int WakeUps = 500;
constexpr auto PagePause = std::chrono::milliseconds(2);
constexpr int StartRuns = 5;
// qpix-cli's documented exit status when it finds no Q-PIX.
constexpr int NoDeviceExitCode = 3;

using Report = std::array<uint8_t, ReportSize>;

struct Options
{
    std::vector<int> units;
    int runs = DefaultRuns;
    int latencyUs = 0;
    // Another build's program and device, to compare two builds run for run.
    std::string cli = QPIX_BENCH_CLI;
    std::string preload = QPIX_BENCH_PRELOAD;
};

struct Run
{
    bool succeeded = false;
    double wallS = 0;
    double cpuS = 0;
    long maxRssKiB = 0;
    // A wake-up's CPU measured right after the run: this machine's cost drifts from minute to minute.
    double wakeUpS = 0;
};

// One unit's traffic as the device saw it, for the replay.
struct Step
{
    bool out = true;
    Report bytes {};
};

struct DeviceCost
{
    bool ok = false;
    double cpuPerPageS = 0; // of one unit, replayed alone
    long memoryKiB = 0; // of all units, each after a full update
};

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "median (lowest-highest)", or the one value when there is only one.
std::string spread(const std::vector<double> &values, int decimals, double scale = 1)
{
    if (values.empty())
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string text = fixed(median(values) * scale, decimals);
    if (values.size() > 1)
        text += " (" + fixed(*low * scale, decimals) + "-" + fixed(*high * scale, decimals) + ")";
    return text;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const char *key)
{
    std::ifstream file("/proc/self/status");
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(file, line)) {
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':')
            return std::strtol(line.c_str() + keyLength + 1, nullptr, 10);
    }
    return 0;
}

fs::path freshDirectory(const fs::path &parent, const std::string &name)
{
    const fs::path path = parent / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// One `qpix-cli update --all` against `units` fresh virtual units (none with 0), measured from fork to
// reaping.
Run runStation(
    const Options &options, const fs::path &work, int units, const std::string &logFile = std::string())
{
    const fs::path data = freshDirectory(work, "data");
    const fs::path nodes = freshDirectory(work, "nodes");
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "QPIX_VIRTUAL_", 13) != 0 && std::strncmp(*entry, "XDG_DATA_HOME=", 14) != 0
            && std::strncmp(*entry, "LD_PRELOAD=", 11) != 0
            && std::strncmp(*entry, "QT_LOGGING_RULES=", 17) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("LD_PRELOAD=" + options.preload);
    environment.push_back(
        "QPIX_VIRTUAL_DEVICES=" + (units > 0 ? "hdmi*" + std::to_string(units) : std::string("none")));
    environment.push_back("QPIX_VIRTUAL_KEEP_TRAFFIC=0");
    environment.push_back("QPIX_VIRTUAL_CPU_VERSION=1.1");
    environment.push_back("QPIX_VIRTUAL_LATENCY_US=" + std::to_string(options.latencyUs));
    environment.push_back("QPIX_VIRTUAL_NODE_DIR=" + nodes.string());
    environment.push_back("XDG_DATA_HOME=" + data.string());
    if (!logFile.empty())
        environment.push_back("QPIX_VIRTUAL_LOG=" + logFile);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string output = (work / "output.txt").string();
    std::string program = options.cli;
    char update[] = "update";
    char all[] = "--all";
    char *argv[] = {program.data(), update, all, nullptr};

    Run run;
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallS = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuS = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.maxRssKiB = usage.ru_maxrss;
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == (units > 0 ? 0 : NoDeviceExitCode);
    if (!run.succeeded) {
        std::fprintf(
            stderr, "qpix-cli update --all with %d units failed (status %d); its output:\n", units, status);
        std::ifstream text(output);
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(text), {}).c_str());
    }
    return run;
}

std::optional<Report> parseHex(const std::string &hex)
{
    if (hex.size() < 2 * ReportSize)
        return std::nullopt;
    Report report {};
    for (size_t i = 0; i < ReportSize; ++i)
        report[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return report;
}

// The virtual device's log of one unit's update: each report in the direction it travelled.
std::vector<Step> readTraffic(const std::string &path)
{
    std::vector<Step> steps;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const size_t bar = line.find(" | ");
        if (bar == std::string::npos || line.find(" [") < bar)
            continue;
        const std::optional<Report> bytes = parseHex(line.substr(bar + 3));
        if (bytes)
            steps.push_back({line.compare(0, 4, "OUT ") == 0, *bytes});
    }
    return steps;
}

int pagesIn(const std::vector<Step> &steps)
{
    return int(std::count_if(steps.begin(), steps.end(),
        [](const Step &step) { return step.out && step.bytes[0] == PgmFlashPage; }));
}

// Sends one unit's reports again and reads as many answers as it gave: the device's work without the program.
bool replay(hid_device *handle, const std::vector<Step> &steps)
{
    std::array<uint8_t, ReportSize + 1> buffer {};
    for (const Step &step : steps) {
        if (step.out) {
            buffer[0] = 0;
            std::memcpy(buffer.data() + 1, step.bytes.data(), ReportSize);
            if (hid_write(handle, buffer.data(), buffer.size()) != int(buffer.size()))
                return false;
        } else if (hid_read_timeout(handle, buffer.data(), buffer.size(), ReplayReadTimeoutMs) <= 0) {
            return false;
        }
    }
    return true;
}

// In a child of its own, so the parent's memory stays untouched: `units` virtual units, each taking the whole
// update through hidapi's calls on one thread, without pauses or latency.
DeviceCost measureDevice(const fs::path &work, int units, const std::vector<Step> &steps)
{
    DeviceCost cost;
    int channel[2];
    if (pipe(channel) != 0)
        return cost;
    const pid_t pid = fork();
    if (pid < 0)
        return cost;
    if (pid == 0) {
        ::close(channel[0]);
        setenv("QPIX_VIRTUAL_DEVICES", ("hdmi*" + std::to_string(units)).c_str(), 1);
        setenv("QPIX_VIRTUAL_KEEP_TRAFFIC", "0", 1);
        setenv("QPIX_VIRTUAL_CPU_VERSION", "1.1", 1);
        setenv("QPIX_VIRTUAL_LATENCY_US", "0", 1);
        setenv("QPIX_VIRTUAL_NODE_DIR", freshDirectory(work, "replay-nodes").c_str(), 1);
        unsetenv("QPIX_VIRTUAL_LOG");
        unsetenv("QPIX_VIRTUAL_FLASH_FILE");
        const long before = statusKiB("VmRSS");
        std::vector<std::string> paths;
        hid_device_info *list = hid_enumerate(0, 0);
        for (hid_device_info *info = list; info; info = info->next)
            paths.emplace_back(info->path);
        hid_free_enumeration(list);
        bool ok = int(paths.size()) == units;
        double cpuS = 0;
        for (const std::string &path : paths) {
            hid_device *handle = hid_open_path(path.c_str());
            rusage start {}, end {};
            getrusage(RUSAGE_THREAD, &start);
            ok = ok && handle && replay(handle, steps);
            getrusage(RUSAGE_THREAD, &end);
            cpuS += seconds(end.ru_utime) - seconds(start.ru_utime) + seconds(end.ru_stime)
                - seconds(start.ru_stime);
            // Kept open: a closed device's flash stays in use all the same, as in the station.
        }
        // A replay the device refused in part would cost it less than the update did.
        for (int unit = 0; unit < units; ++unit) {
            const VirtualQpix::State state = VirtualQpix::state(size_t(unit));
            ok = ok && state.deviceErrors.empty() && state.lastVerifyMatched;
        }
        const long grown = statusKiB("VmHWM") - before;
        char text[128];
        const int n = std::snprintf(text, sizeof text, "%d %.9f %ld\n", ok ? 1 : 0, cpuS / units, grown);
        if (write(channel[1], text, size_t(n)) != n)
            _exit(1);
        _exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[128];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    ::close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream fields(text);
    int ok = 0;
    double cpuPerUnitS = 0;
    fields >> ok >> cpuPerUnitS >> cost.memoryKiB;
    const int pages = pagesIn(steps);
    cost.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && pages > 0;
    cost.cpuPerPageS = pages > 0 ? cpuPerUnitS / pages : 0;
    return cost;
}

// CPU time of one wake-up from a page's pause, sleeping as the update thread does (timer slack of 1 ns), on
// a thread of its own so the process's other threads do not count.
double wakeUpCostS()
{
    double cost = 0;
    std::thread sleeper([&cost] {
        prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
        rusage start {}, end {};
        getrusage(RUSAGE_THREAD, &start);
        for (int i = 0; i < WakeUps; ++i)
            std::this_thread::sleep_until(Clock::now() + PagePause);
        getrusage(RUSAGE_THREAD, &end);
        cost = (seconds(end.ru_utime) - seconds(start.ru_utime) + seconds(end.ru_stime)
                   - seconds(start.ru_stime))
            / WakeUps;
    });
    sleeper.join();
    return cost;
}

std::vector<int> parseUnits(const char *text)
{
    std::vector<int> units;
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n < 1 || n > 64)
            return {};
        units.push_back(n);
    }
    return units;
}

bool parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (option == "--units")
            options.units = parseUnits(value);
        else if (option == "--runs")
            options.runs = std::atoi(value);
        else if (option == "--latency-us")
            options.latencyUs = std::atoi(value);
        else if (option == "--cli")
            options.cli = value;
        else if (option == "--preload")
            options.preload = value;
        else
            return false;
    }
    if (options.units.empty())
        options.units.assign(std::begin(DefaultUnits), std::end(DefaultUnits));
    if (std::find(options.units.begin(), options.units.end(), 1) == options.units.end())
        options.units.insert(options.units.begin(), 1);
    return options.runs >= 1 && options.latencyUs >= 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
            "usage: %s [--units 1,4,8,16] [--runs %d] [--latency-us 0] [--cli PATH] [--preload PATH]\n",
            argv[0], DefaultRuns);
        return 2;
    }
    char pattern[] = "/tmp/qpix-bench-station-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const std::string loadBefore = loadAverage();

    // An untimed run of one unit with the traffic log on: the pages per unit, the traffic to replay, and the
    // program and its libraries in the page cache for the measured runs.
    const std::string logFile = (work / "traffic.log").string();
    if (!runStation(options, work, 1, logFile).succeeded) {
        fs::remove_all(work);
        return 1;
    }
    const std::vector<Step> steps = readTraffic(logFile);
    const int pages = pagesIn(steps);
    std::printf(
        "qpix-cli update --all, %d flash pages and %zu reports per unit, device latency %d us, %d runs\n",
        pages, steps.size(), options.latencyUs, options.runs);
    std::fflush(stdout);

    // Rounds of every unit count in turn, so that a change in the machine's load reaches all of them.
    std::vector<std::vector<Run>> runs(options.units.size());
    int status = 0;
    for (int round = 0; round < options.runs; ++round) {
        for (size_t i = 0; i < options.units.size(); ++i) {
            Run run = runStation(options, work, options.units[i]);
            run.wakeUpS = wakeUpCostS();
            if (!run.succeeded)
                status = 1;
            runs[i].push_back(run);
            std::fprintf(stderr, "round %d, %d units: %.3f s, %.3f s CPU, %ld KiB\n", round + 1,
                options.units[i], run.wallS, run.cpuS, run.maxRssKiB);
        }
    }
    const std::string loadAfter = loadAverage();
    // What every run pays once before its first page: the process, Qt's libraries, the scan.
    std::vector<double> starts;
    for (int i = 0; i < StartRuns; ++i) {
        const Run run = runStation(options, work, 0);
        if (run.succeeded)
            starts.push_back(run.cpuS);
    }
    const double start = starts.empty() ? 0 : median(starts);

    std::printf(
        "\n| units | wall time | against one unit | host CPU per page per unit | of this, the virtual "
        "device | the program alone | one wake-up | the program beyond it | peak memory | of this, the "
        "virtual "
        "devices | the program alone |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < options.units.size(); ++i) {
        const int units = options.units[i];
        const DeviceCost device = measureDevice(work, units, steps);
        if (!device.ok)
            status = 1;
        std::vector<double> wall, ratio, cpu, programCpu, beyondWakeUp, wakeUps, memory, programMemory;
        for (size_t r = 0; r < runs[i].size(); ++r) {
            const Run &run = runs[i][r];
            if (!run.succeeded)
                continue;
            wall.push_back(run.wallS);
            if (runs[0][r].succeeded)
                ratio.push_back(run.wallS / runs[0][r].wallS);
            const double perPage = run.cpuS / (double(pages) * units);
            cpu.push_back(perPage);
            programCpu.push_back(perPage - device.cpuPerPageS);
            beyondWakeUp.push_back(perPage - device.cpuPerPageS - run.wakeUpS);
            wakeUps.push_back(run.wakeUpS);
            memory.push_back(double(run.maxRssKiB) / 1024);
            programMemory.push_back(double(run.maxRssKiB - device.memoryKiB) / 1024);
        }
        std::printf("| %d | %s s | %s | %s us | %s us | %s us | %s us | %s us | %s MiB | %s MiB | %s MiB |\n",
            units, spread(wall, 3).c_str(), spread(ratio, 3).c_str(), spread(cpu, 1, 1e6).c_str(),
            fixed(device.cpuPerPageS * 1e6, 1).c_str(), spread(programCpu, 1, 1e6).c_str(),
            spread(wakeUps, 1, 1e6).c_str(), spread(beyondWakeUp, 1, 1e6).c_str(), spread(memory, 1).c_str(),
            fixed(double(device.memoryKiB) / 1024, 1).c_str(), spread(programMemory, 1).c_str());
    }
    std::printf(
        "\nMedians (lowest-highest) of %d runs; the ratio is taken within each round. Load average "
        "before: %s, after: %s. One wake-up: the CPU a thread's wake-up from a 2 ms sleep costs here, "
        "measured (%d in a row) right after each run; every page pauses once. Starting qpix-cli update --all "
        "and finding no unit costs %.1f ms of CPU (median of %d), %.1f us per page of one unit.\n",
        options.runs, loadBefore.c_str(), loadAfter.c_str(), WakeUps, start * 1e3, StartRuns,
        pages > 0 ? start / pages * 1e6 : 0.0);
    fs::remove_all(work);
    return status;
}
