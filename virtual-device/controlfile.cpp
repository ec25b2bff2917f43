/*
 * Lets a text file drive the simulated devices while the program runs. A background thread wakes
 * at intervals, takes the text out of the file and hands it on line by line to
 * applyControlCommand, which maps each word to a call that changes the devices. Unknown words are
 * reported on stderr and the remaining lines still run.
 */
#include "controlfile.h"

#include "virtualqpix.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace VirtualQpix {

namespace {

const char *const ControlVariable = "QPIX_VIRTUAL_CONTROL";
const char *const Blanks = " \t\r\n";

// Text made only of blanks gives an empty string. The carriage return counts as a blank because
// the file is read in binary mode: " plug\r" becomes "plug".
std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(Blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

// Takes what was written since the last look and leaves the file empty for the next command.
std::string takeCommands(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream contents;
    contents << in.rdbuf();
    in.close();
    const std::string text = contents.str();
    // Opening the temporary stream is what empties the file. An empty file is left alone, so idle
    // polls write nothing.
    if (!text.empty())
        std::ofstream(path, std::ios::binary | std::ios::trunc);
    return text;
}

void applyCommands(const std::string &text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string command = trimmed(line);
        if (!command.empty() && !applyControlCommand(command))
            std::fprintf(stderr,
                "virtual Q-PIX: unknown control command \"%s\" (unplug, plug, stall, unstall, second, "
                "reset)\n",
                command.c_str());
    }
}

// Lives until process exit, when it stops its thread and waits for it.
class ControlFileWatcher
{
public:
    explicit ControlFileWatcher(std::string path)
        : mPath(std::move(path))
        , mThread([this] { run(); })
    { }

    // The flag is set under the mutex so that the thread cannot miss the wake-up between testing
    // it and going to sleep. The join then waits for commands already being applied.
    ~ControlFileWatcher()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        mThread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // wait_for gives false when the interval runs out, which means it is time to look, and
        // true once mStop is set, which ends the loop. The first look therefore comes one interval
        // after the start.
        while (!mWake.wait_for(lock, std::chrono::milliseconds(ControlPollMs), [this] { return mStop; })) {
            // Reading and applying happen without the lock, so the destructor can set mStop
            // meanwhile.
            lock.unlock();
            applyCommands(takeCommands(mPath));
            lock.lock();
        }
    }

    const std::string mPath;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::thread mThread; // last: it starts once the members it uses exist
};

} // namespace

bool applyControlCommand(const std::string &command)
{
    if (command == "unplug")
        unplug();
    else if (command == "plug")
        plug();
    else if (command == "stall")
        setStalled(true);
    else if (command == "unstall")
        setStalled(false);
    else if (command == "second")
        addSecondDevice(currentConfig().secondDeviceProductId);
    else if (command == "reset")
        resetFromEnvironment();
    else
        return false;
    return true;
}

void startControlFileFromEnvironment()
{
    const char *path = std::getenv(ControlVariable);
    if (!path || !*path)
        return;
    // The local static limits the process to one watcher: later calls pass over it, even if the
    // variable names another file by then.
    static ControlFileWatcher watcher {std::string(path)};
}

} // namespace VirtualQpix
