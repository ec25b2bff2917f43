// The shipped `qpix-cli station` as a production line of 16 slots on the virtual Q-PIX preloaded into it:
// units arrive at a steady interval, one in four a blank board, each numbered from a fresh ledger; an
// operator takes each unit off as soon as its JSON line says it ended and puts the next arrival on. It
// reports units an hour in steady state against the bound that the protocol and the arrival rate set,
// min(arrivals an hour, slots / one unit's time), one unit's time measured on the same station with each kind
// alone; and the station's host CPU per unit against `update --all` of 16 units.
//
// The operator's units are boards off a shelf: virtual units of each kind on ports of their own, more than
// the slots, each renewed (`renew N`) as it comes off, so that it arrives next time as a new board. A board
// goes back on the shelf once the station has seen its port empty; before that, on its port, it would be
// taken for the unit just provisioned.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double DefaultIntervals[] = {0.5, 1, 2};
// About a minute of arrivals at 0.5 s, a minute and a half at 1 s, two minutes at 2 s.
constexpr double DefaultArrivalSeconds[] = {60, 90, 120};
constexpr int DefaultSlots = 16;
constexpr int DefaultBlankEvery = 4;
constexpr int DefaultAloneRuns = 3;
constexpr int StationUnits = 16;
// Boards of each kind on the shelf beyond the slots: a board taken off waits until the station has seen its
// port empty, a few hundred milliseconds.
constexpr int SpareBoards = 4;
// No unit event for this long: the line is stuck, and the run fails.
constexpr double StuckSeconds = 60;
constexpr int NoDeviceExitCode = 3;

struct Options
{
    std::vector<double> intervals;
    int units = 0; // per run; 0: the default time's worth of each interval
    int slots = DefaultSlots;
    int blankEvery = DefaultBlankEvery; // every Nth arrival a blank board; 0: none
    int aloneRuns = DefaultAloneRuns;
    int rounds = 1;
    int latencyUs = 0;
    bool serials = true;
    std::string cli = QPIX_BENCH_CLI;
    std::string preload = QPIX_BENCH_PRELOAD;
};

// One unit of a run, from its arrival to its port seen empty.
struct Arrival
{
    bool blank = false;
    double arriveS = 0;
    double plugS = -1; // the plug command written
    double endS = -1; // its JSON line read
    double durationS = 0; // as the station reports it: from taking the unit to its end
    std::string result;
    int board = -1;
};

struct Board
{
    bool blank = false;
    int arrival = -1; // on the line, or -1
    bool shelved = true; // off the line, its port seen empty by the station
};

struct LineRun
{
    bool succeeded = false;
    std::vector<Arrival> arrivals;
    double cpuS = 0;
    long switches = 0; // context switches, voluntary and not
    double wallS = 0;
    int boardWaits = 0; // arrivals that found a slot but no board of their kind on the shelf
};

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (const double value : values)
        sum += value;
    return values.empty() ? 0 : sum / double(values.size());
}

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

fs::path freshDirectory(const fs::path &parent, const std::string &name)
{
    const fs::path path = parent / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// The value of a top-level key of one JSON object on a line, quotes taken off a string (escapes are not
// undone: the keys read here have none); empty when missing.
std::string jsonField(const std::string &line, const std::string &key)
{
    const std::string mark = "\"" + key + "\":";
    int depth = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (depth == 1 && line.compare(i, mark.size(), mark) == 0) {
                const size_t start = i + mark.size();
                if (start < line.size() && line[start] == '"')
                    return line.substr(start + 1, line.find('"', start + 1) - start - 1);
                return line.substr(start, line.find_first_of(",}", start) - start);
            }
            for (++i; i < line.size() && line[i] != '"'; ++i)
                i += line[i] == '\\' ? 1 : 0;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::string();
}

// "usb:1-5" is board 4: the virtual Q-PIX puts unit N on port N + 1 of bus 1.
int boardOfPort(const std::string &port)
{
    const std::string prefix = "usb:1-";
    if (port.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return std::atoi(port.c_str() + prefix.size()) - 1;
}

// The environment of a child with `units` virtual units preloaded, everything else of this process's kept.
std::vector<std::string> childEnvironment(const Options &options, const fs::path &work, int units)
{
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
    environment.push_back("QPIX_VIRTUAL_NODE_DIR=" + freshDirectory(work, "nodes").string());
    environment.push_back("XDG_DATA_HOME=" + freshDirectory(work, "data").string());
    return environment;
}

struct Child
{
    pid_t pid = -1;
    int out = -1; // its standard output, or -1
    int err = -1; // its standard error, or -1
};

// Standard output and error to pipes when `piped`, else both to `output`.
Child spawn(std::vector<std::string> argv, std::vector<std::string> environment, bool piped,
    const std::string &output)
{
    Child child;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (piped && (pipe(outPipe) != 0 || pipe(errPipe) != 0))
        return child;
    std::vector<char *> args, envp;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        const int fd = piped ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(piped ? outPipe[1] : fd, STDOUT_FILENO);
        dup2(piped ? errPipe[1] : fd, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (piped) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        child.out = outPipe[0];
        child.err = errPipe[0];
    }
    return child;
}

struct Usage
{
    double cpuS = 0; // user and system
    long switches = 0; // context switches, voluntary and not
};

// `qpix-cli update --all` against `units` fresh units (none with 0).
std::optional<Usage> runUpdateAll(const Options &options, const fs::path &work, int units)
{
    const std::string output = (work / "update-all.txt").string();
    const Child child
        = spawn({options.cli, "update", "--all"}, childEnvironment(options, work, units), false, output);
    int status = 0;
    rusage usage {};
    if (child.pid < 0 || wait4(child.pid, &status, 0, &usage) != child.pid)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != (units > 0 ? 0 : NoDeviceExitCode)) {
        std::ifstream text(output);
        std::fprintf(stderr, "qpix-cli update --all with %d units failed (status %d):\n%s\n", units, status,
            std::string(std::istreambuf_iterator<char>(text), {}).c_str());
        return std::nullopt;
    }
    return Usage {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// One station run: the operator puts arrivals on the line as slots and boards allow and takes each unit off
// as its JSON line comes.
class Line
{
public:
    Line(const Options &options, const fs::path &work, int slots, std::vector<Arrival> arrivals)
        : mOptions(options)
        , mWork(work)
        , mSlots(slots)
        , mControl((work / "control").string())
        , mErrLog((work / "station-stderr.txt").string(), std::ios::trunc)
    {
        mRun.arrivals = std::move(arrivals);
        const int perKind = slots + SpareBoards;
        mBoards.resize(size_t(perKind));
        for (int i = 0; i < (options.blankEvery > 0 ? perKind : 0); ++i) {
            mBoards.emplace_back();
            mBoards.back().blank = true;
        }
    }

    LineRun run();

private:
    std::vector<std::string> environment() const;
    double now() const { return std::chrono::duration<double>(Clock::now() - mStart).count(); }
    bool pump(int timeoutMs);
    void take(int fd, std::string &buffer, bool out, bool &open);
    void onOut(const std::string &line);
    void onErr(const std::string &line);
    void putOn();
    void flushCommands();
    bool allOff() const;

    const Options &mOptions;
    fs::path mWork;
    int mSlots;
    std::string mControl;
    std::ofstream mErrLog;
    LineRun mRun;
    std::vector<Board> mBoards;
    std::deque<int> mWaiting; // arrivals not on the line yet, in order
    size_t mArrived = 0;
    int mOnLine = 0;
    bool mReady = false;
    std::string mCommands;
    Child mChild;
    Clock::time_point mStart = Clock::now();
    double mLastEventS = 0;
    std::string mOutBuffer, mErrBuffer;
    bool mOutOpen = true, mErrOpen = true;
};

std::vector<std::string> Line::environment() const
{
    std::vector<std::string> environment = childEnvironment(mOptions, mWork, int(mBoards.size()));
    std::string blank;
    for (size_t i = 0; i < mBoards.size(); ++i) {
        if (mBoards[i].blank)
            blank += (blank.empty() ? "" : ",") + std::to_string(i);
    }
    environment.push_back("QPIX_VIRTUAL_ABSENT=all");
    if (!blank.empty())
        environment.push_back("QPIX_VIRTUAL_BOOT_UNITS=" + blank);
    environment.push_back("QPIX_VIRTUAL_CONTROL=" + mControl);
    return environment;
}

// Under the lock the virtual Q-PIX takes to empty the file, so no command is lost to the emptying.
void Line::flushCommands()
{
    if (mCommands.empty())
        return;
    const int fd = ::open(mControl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("control file");
        return;
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    if (::write(fd, mCommands.data(), mCommands.size()) != ssize_t(mCommands.size()))
        std::perror("control file");
    ::close(fd);
    mCommands.clear();
}

void Line::putOn()
{
    while (mArrived < mRun.arrivals.size() && mRun.arrivals[mArrived].arriveS <= now())
        mWaiting.push_back(int(mArrived++));
    while (!mWaiting.empty() && mOnLine < mSlots) {
        Arrival &arrival = mRun.arrivals[size_t(mWaiting.front())];
        const auto board = std::find_if(mBoards.begin(), mBoards.end(),
            [&arrival](const Board &b) { return b.blank == arrival.blank && b.shelved && b.arrival < 0; });
        if (board == mBoards.end()) {
            ++mRun.boardWaits;
            return;
        }
        board->arrival = mWaiting.front();
        board->shelved = false;
        arrival.board = int(board - mBoards.begin());
        arrival.plugS = now();
        mCommands += "plug " + std::to_string(arrival.board) + "\n";
        mWaiting.pop_front();
        ++mOnLine;
    }
}

void Line::onOut(const std::string &line)
{
    if (jsonField(line, "summary") == "true")
        return;
    const int index = boardOfPort(jsonField(line, "port"));
    if (index < 0 || size_t(index) >= mBoards.size() || mBoards[size_t(index)].arrival < 0) {
        std::fprintf(stderr, "a unit line of no board on the line: %s\n", line.c_str());
        return;
    }
    Board &board = mBoards[size_t(index)];
    Arrival &arrival = mRun.arrivals[size_t(board.arrival)];
    arrival.endS = now();
    arrival.durationS = std::atof(jsonField(line, "durationMs").c_str()) / 1000;
    arrival.result = jsonField(line, "result");
    mLastEventS = arrival.endS;
    // Off the line at once, and renewed while unplugged: back on the shelf once its port is seen empty.
    board.arrival = -1;
    --mOnLine;
    mCommands += "unplug " + std::to_string(index) + "\nrenew " + std::to_string(index) + "\n";
}

void Line::onErr(const std::string &line)
{
    mErrLog << fixed(now(), 3) << ' ' << line << '\n';
    if (line.compare(0, 14, "Station ready:") == 0)
        mReady = true;
    const std::string unplugged = ": unplugged";
    if (line.size() > unplugged.size()
        && line.compare(line.size() - unplugged.size(), unplugged.size(), unplugged) == 0) {
        const int index = boardOfPort(line.substr(0, line.size() - unplugged.size()));
        if (index >= 0 && size_t(index) < mBoards.size() && mBoards[size_t(index)].arrival < 0)
            mBoards[size_t(index)].shelved = true;
    }
}

void Line::take(int fd, std::string &buffer, bool out, bool &open)
{
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        if (n == 0 || errno != EINTR)
            open = false;
        return;
    }
    buffer.append(chunk, size_t(n));
    size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        out ? onOut(line) : onErr(line);
    }
}

// Reads what the station said within timeoutMs; false once both its outputs have closed.
bool Line::pump(int timeoutMs)
{
    pollfd fds[2] = {{mOutOpen ? mChild.out : -1, POLLIN, 0}, {mErrOpen ? mChild.err : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) > 0) {
        if (fds[0].revents != 0)
            take(mChild.out, mOutBuffer, true, mOutOpen);
        if (fds[1].revents != 0)
            take(mChild.err, mErrBuffer, false, mErrOpen);
    }
    return mOutOpen || mErrOpen;
}

bool Line::allOff() const
{
    return std::all_of(mRun.arrivals.begin(), mRun.arrivals.end(), [](const Arrival &a) {
        return a.endS >= 0;
    }) && std::all_of(mBoards.begin(), mBoards.end(), [](const Board &b) { return b.shelved; });
}

LineRun Line::run()
{
    fs::remove(mControl);
    const std::string ledger = (freshDirectory(mWork, "ledger") / "serials.jsonl").string();
    const Clock::time_point forked = Clock::now();
    std::vector<std::string> argv {mOptions.cli, "station", "--json"};
    if (mOptions.serials)
        argv.insert(argv.end(), {"--serials", "K1000000-K1999999", "--ledger", ledger});
    mChild = spawn(argv, environment(), true, std::string());
    if (mChild.pid < 0)
        return mRun;
    while (!mReady && pump(100) && now() < StuckSeconds) { }
    // Arrivals count from the moment the station watches the bus.
    mStart = Clock::now();
    bool stuck = !mReady;
    std::optional<double> interruptedS;
    if (stuck)
        ::kill(mChild.pid, SIGKILL);
    do {
        putOn();
        flushCommands();
        if (!stuck && !interruptedS && allOff()) {
            // Nothing runs: the first Ctrl-C ends the station with its summary.
            ::kill(mChild.pid, SIGINT);
            interruptedS = now();
        } else if (!stuck && now() - (interruptedS ? *interruptedS : mLastEventS) > StuckSeconds) {
            ::kill(mChild.pid, SIGKILL);
            stuck = true;
        }
    } while (pump(mArrived < mRun.arrivals.size()
            ? std::clamp(int((mRun.arrivals[mArrived].arriveS - now()) * 1000) + 1, 0, 100)
            : 100));
    int status = 0;
    rusage usage {};
    wait4(mChild.pid, &status, 0, &usage);
    ::close(mChild.out);
    ::close(mChild.err);
    mRun.wallS = std::chrono::duration<double>(Clock::now() - forked).count();
    mRun.cpuS = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    mRun.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    mRun.succeeded = !stuck && WIFEXITED(status) && WEXITSTATUS(status) == 0
        && std::all_of(
            mRun.arrivals.begin(), mRun.arrivals.end(), [](const Arrival &a) { return a.result == "done"; });
    mErrLog.flush();
    if (!mRun.succeeded)
        std::fprintf(stderr, "the station %s (status %d); its standard error is in %s\n",
            stuck ? "was stuck" : "did not end well", status, (mWork / "station-stderr.txt").c_str());
    return mRun;
}

// Arrivals every `interval` seconds, the blankEvery-th of each group a blank board.
std::vector<Arrival> arrivals(int count, double interval, int blankEvery)
{
    std::vector<Arrival> planned(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        planned[size_t(i)].arriveS = interval * i;
        planned[size_t(i)].blank = blankEvery > 0 && i % blankEvery == blankEvery - 1;
    }
    return planned;
}

struct Steady
{
    double perHour = 0;
    size_t units = 0; // ends counted after the first
    double windowS = 0;
    bool wholeRounds = false; // a whole number of rounds of the slots, ended while units were still put on
};

// From the first unit's end, over whole rounds of the slots (each slot ends as many units), to the last end
// before the last unit was put on: past that slots fall idle. In whole rounds the pattern the first filling
// leaves (ends close together, then a gap) counts as often as it occurs.
Steady steadyRate(const LineRun &run, int slots)
{
    std::vector<double> ends;
    double lastPlugS = 0;
    for (const Arrival &arrival : run.arrivals) {
        ends.push_back(arrival.endS);
        lastPlugS = std::max(lastPlugS, arrival.plugS);
    }
    std::sort(ends.begin(), ends.end());
    Steady steady;
    for (size_t k = size_t(slots); k < ends.size(); k += size_t(slots)) {
        if (ends[k] <= lastPlugS)
            steady.units = k;
    }
    steady.wholeRounds = steady.units > 0;
    if (!steady.wholeRounds)
        steady.units = ends.size() - 1;
    steady.windowS = steady.units > 0 ? ends[steady.units] - ends[0] : 0;
    steady.perHour = steady.windowS > 0 ? double(steady.units) * 3600 / steady.windowS : 0;
    return steady;
}

// The station's unit time of one kind, or the whole slot's time from the plug command to the unit's end.
std::vector<double> unitTimes(const LineRun &run, bool blank, bool fromPlug)
{
    std::vector<double> times;
    for (const Arrival &arrival : run.arrivals) {
        if (arrival.blank == blank && arrival.endS >= 0)
            times.push_back(fromPlug ? arrival.endS - arrival.plugS : arrival.durationS);
    }
    return times;
}

// "median (lowest-highest)".
std::string spread(const std::vector<double> &values, int decimals, double scale = 1)
{
    if (values.empty())
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fixed(median(values) * scale, decimals) + " (" + fixed(*low * scale, decimals) + "-"
        + fixed(*high * scale, decimals) + ")";
}

std::vector<double> parseIntervals(const char *text)
{
    std::vector<double> intervals;
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const double seconds = std::atof(item.c_str());
        if (seconds < 0.05 || seconds > 600)
            return {};
        intervals.push_back(seconds);
    }
    return intervals;
}

bool parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (option == "--intervals")
            options.intervals = parseIntervals(value);
        else if (option == "--units")
            options.units = std::atoi(value);
        else if (option == "--slots")
            options.slots = std::atoi(value);
        else if (option == "--blank-every")
            options.blankEvery = std::atoi(value);
        else if (option == "--alone-runs")
            options.aloneRuns = std::atoi(value);
        else if (option == "--rounds")
            options.rounds = std::atoi(value);
        else if (option == "--latency-us")
            options.latencyUs = std::atoi(value);
        else if (option == "--serials" && (std::strcmp(value, "on") == 0 || std::strcmp(value, "off") == 0))
            options.serials = std::strcmp(value, "on") == 0;
        else if (option == "--cli")
            options.cli = value;
        else if (option == "--preload")
            options.preload = value;
        else
            return false;
    }
    if (options.intervals.empty())
        options.intervals.assign(std::begin(DefaultIntervals), std::end(DefaultIntervals));
    return options.units >= 0 && options.slots >= 1 && options.slots <= 48 && options.blankEvery >= 0
        && options.aloneRuns >= 1 && options.rounds >= 1 && options.latencyUs >= 0;
}

int defaultUnits(double interval)
{
    for (size_t i = 0; i < std::size(DefaultIntervals); ++i) {
        if (interval <= DefaultIntervals[i])
            return int(DefaultArrivalSeconds[i] / interval);
    }
    return int(DefaultArrivalSeconds[std::size(DefaultIntervals) - 1] / interval) + 1;
}

struct Alone
{
    std::vector<double> qpix, blank; // the station's unit times, s
    std::vector<double> qpixSlot, blankSlot; // from the plug command to the end, s
};

// Each kind alone on a line of one slot, in turn.
std::optional<Alone> measureAlone(const Options &options, const fs::path &work)
{
    std::vector<Arrival> planned;
    for (int i = 0; i < options.aloneRuns; ++i) {
        planned.emplace_back();
        if (options.blankEvery > 0) {
            planned.emplace_back();
            planned.back().blank = true;
        }
    }
    const LineRun run = Line(options, work, 1, planned).run();
    if (!run.succeeded)
        return std::nullopt;
    return Alone {unitTimes(run, false, false), unitTimes(run, true, false), unitTimes(run, false, true),
        unitTimes(run, true, true)};
}

struct Figures
{
    double interval = 0;
    std::vector<LineRun> runs;
    std::vector<Steady> steady;
    std::vector<int> atOnce; // units being provisioned at once, on average, rounded
    std::vector<double> sameCpu; // update --all of as many units: CPU per unit
    std::vector<double> sameSwitches; // and context switches per unit
};

// Units being provisioned at once on average: the station's unit times over the time from the first take
// to the last end.
double meanAtOnce(const LineRun &run)
{
    double busy = 0, first = 1e300, last = 0;
    for (const Arrival &arrival : run.arrivals) {
        busy += arrival.durationS;
        first = std::min(first, arrival.endS - arrival.durationS);
        last = std::max(last, arrival.endS);
    }
    return last > first ? busy / (last - first) : 0;
}

template<typename Of>
std::vector<double> each(const Figures &f, Of of)
{
    std::vector<double> values;
    for (size_t i = 0; i < f.runs.size(); ++i)
        values.push_back(of(i));
    return values;
}

// One value, or the median and range of several rounds.
std::string figure(const std::vector<double> &values, int decimals, double scale = 1)
{
    return values.size() == 1 ? fixed(values[0] * scale, decimals) : spread(values, decimals, scale);
}

// Where a line's time and CPU go, run by run.
void printWhereTimeGoes(const std::vector<Figures> &figures)
{
    std::printf(
        "\n| arrival interval | steady window | units at once | update --all of as many: CPU per unit | "
        "station against it | context switches per unit: station, update --all | plug command to taken "
        "| a Q-PIX's time | a blank board's time | arrivals that waited for a board "
        "|\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Figures &f : figures) {
        const LineRun &run = f.runs[0];
        std::vector<double> toTaken;
        for (const LineRun &r : f.runs) {
            for (const Arrival &a : r.arrivals)
                toTaken.push_back(a.endS - a.durationS - a.plugS);
        }
        const auto perUnit = [&f](size_t i) { return double(f.runs[i].arrivals.size()); };
        std::printf("| %g s | %zu units in %s s%s | %s | %s ms | %s | %s, %s | %s ms | %s s | %s s | %d |\n",
            f.interval, f.steady[0].units, fixed(f.steady[0].windowS, 1).c_str(),
            f.steady[0].wholeRounds ? "" : " (not whole rounds)",
            figure(each(f, [&f](size_t i) { return meanAtOnce(f.runs[i]); }), 1).c_str(),
            figure(f.sameCpu, 1, 1e3).c_str(),
            figure(each(f, [&](size_t i) { return f.runs[i].cpuS / perUnit(i) / f.sameCpu[i]; }), 3).c_str(),
            figure(each(f, [&](size_t i) { return double(f.runs[i].switches) / perUnit(i); }), 0).c_str(),
            figure(f.sameSwitches, 0).c_str(), fixed(mean(toTaken) * 1e3, 0).c_str(),
            spread(unitTimes(run, false, false), 3).c_str(), spread(unitTimes(run, true, false), 3).c_str(),
            run.boardWaits);
    }
}

void printTables(const Options &options, const Alone &alone, const std::vector<Figures> &figures,
    const std::vector<double> &updateAllCpu, const std::vector<double> &updateAllSwitches)
{
    const double blankShare = options.blankEvery > 0 ? 1.0 / options.blankEvery : 0;
    const double unitS = (1 - blankShare) * median(alone.qpix) + blankShare * median(alone.blank);
    const double slotBound = options.slots / unitS * 3600;
    const double updateAll = median(updateAllCpu);
    std::printf("\n| arrival interval | units | units an hour | bound | ratio | host CPU per unit | against "
                "update --all |\n|---|---|---|---|---|---|---|\n");
    for (const Figures &f : figures) {
        const double arrivalBound = 3600 / f.interval;
        const double bound = std::min(arrivalBound, slotBound);
        const auto cpu = [&f](size_t i) { return f.runs[i].cpuS / double(f.runs[i].arrivals.size()); };
        std::printf("| %g s | %zu | %s | %s (%s) | %s | %s ms | %s |\n", f.interval,
            f.runs[0].arrivals.size(),
            figure(each(f, [&f](size_t i) { return f.steady[i].perHour; }), 0).c_str(),
            fixed(bound, 0).c_str(), arrivalBound <= slotBound ? "arrivals" : "slots",
            figure(each(f, [&f, bound](size_t i) { return f.steady[i].perHour / bound; }), 3).c_str(),
            figure(each(f, cpu), 1, 1e3).c_str(),
            figure(each(f, [&cpu, updateAll](size_t i) { return cpu(i) / updateAll; }), 3).c_str());
    }
    std::printf(
        "\nOne unit alone, the station's time, median (lowest-highest) of %d: a Q-PIX %s s, a blank "
        "board %s s; mixed one in %d, %.3f s, so %d slots bound the line at %.0f units an hour. From "
        "the plug command to the end alone: a Q-PIX %s s, a blank board %s s. update --all of %d units: "
        "%s ms of host CPU and %s context switches per unit (median (lowest-highest) of %zu, one before each "
        "line run).\n",
        options.aloneRuns, spread(alone.qpix, 3).c_str(), spread(alone.blank, 3).c_str(), options.blankEvery,
        unitS, options.slots, slotBound, spread(alone.qpixSlot, 3).c_str(),
        spread(alone.blankSlot, 3).c_str(), StationUnits, spread(updateAllCpu, 1, 1e3).c_str(),
        spread(updateAllSwitches, 0).c_str(), updateAllCpu.size());
    printWhereTimeGoes(figures);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
            "usage: %s [--intervals 0.5,1,2] [--units N] [--rounds 1] [--slots %d] [--blank-every %d] "
            "[--alone-runs %d] [--latency-us 0] [--serials on|off] [--cli PATH] [--preload PATH]\n",
            argv[0], DefaultSlots, DefaultBlankEvery, DefaultAloneRuns);
        return 2;
    }
    char pattern[] = "/tmp/qpix-bench-line-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const std::string loadBefore = loadAverage();
    const std::optional<Alone> alone = measureAlone(options, work);
    if (!alone)
        return 1;
    std::fprintf(stderr, "alone: Q-PIX %s s, blank board %s s\n", spread(alone->qpix, 3).c_str(),
        spread(alone->blank, 3).c_str());
    int status = 0;
    std::vector<double> updateAllCpu, updateAllSwitches;
    std::vector<Figures> figures(options.intervals.size());
    // update --all runs between the line's, so that a change in the machine's load reaches both.
    for (int round = 0; round < options.rounds; ++round) {
        for (size_t i = 0; i < options.intervals.size(); ++i) {
            if (const std::optional<Usage> usage = runUpdateAll(options, work, StationUnits)) {
                updateAllCpu.push_back(usage->cpuS / StationUnits);
                updateAllSwitches.push_back(double(usage->switches) / StationUnits);
            } else {
                status = 1;
            }
            Figures &f = figures[i];
            f.interval = options.intervals[i];
            const int units = options.units > 0 ? options.units : defaultUnits(f.interval);
            f.runs.push_back(
                Line(options, work, options.slots, arrivals(units, f.interval, options.blankEvery)).run());
            if (!f.runs.back().succeeded)
                status = 1;
            f.steady.push_back(steadyRate(f.runs.back(), options.slots));
            f.atOnce.push_back(std::clamp(int(std::lround(meanAtOnce(f.runs.back()))), 1, options.slots));
            const std::optional<Usage> same = runUpdateAll(options, work, f.atOnce.back());
            f.sameCpu.push_back(same ? same->cpuS / f.atOnce.back() : 0);
            f.sameSwitches.push_back(same ? double(same->switches) / f.atOnce.back() : 0);
            std::fprintf(stderr, "round %d, every %g s, %d units: %.0f units an hour, %.1f s CPU, %.1f s\n",
                round + 1, f.interval, units, f.steady.back().perHour, f.runs.back().cpuS,
                f.runs.back().wallS);
        }
    }
    std::printf("qpix-cli station, %d slots, one arrival in %d a blank board, %s, device latency %d us, %d "
                "round%s\n",
        options.slots, options.blankEvery,
        options.serials ? "serial numbers from a fresh ledger" : "no serial numbers", options.latencyUs,
        options.rounds, options.rounds == 1 ? "" : "s");
    printTables(options, *alone, figures, updateAllCpu, updateAllSwitches);
    std::printf("\nLoad average before: %s, after: %s.\n", loadBefore.c_str(), loadAverage().c_str());
    if (status == 0)
        fs::remove_all(work);
    return status;
}
