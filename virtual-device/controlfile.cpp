#include "controlfile.h"

#include "virtualqpix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const char *const UnknownCommand
    = "is unknown (unplug, plug, unplug N, plug N, renew N, stall, unstall, second, reset)";

// "unplug N", "plug N" or "renew N": one unit by its index, in decimal.
std::string applyUnitCommand(const std::string &word, const std::string &argument)
{
    if (word != "unplug" && word != "plug" && word != "renew")
        return UnknownCommand;
    const bool digits = !argument.empty() && argument.size() <= 3
        && argument.find_first_not_of("0123456789") == std::string::npos;
    if (!digits)
        return "names no unit (a unit number from 0)";
    const size_t unit = size_t(std::stoul(argument));
    if (word == "renew") {
        if (!renewUnit(unit))
            return "names unit " + argument + ", which is not an unplugged unit";
        return std::string();
    }
    if (!(word == "unplug" ? unplugUnit(unit) : plugUnit(unit)))
        return "names unit " + argument + ", which is not on the bus";
    return std::string();
}

// Why the file was last not taken: each reason is reported once, not five times a second. Only the
// watcher's thread reads the file.
std::string lastRefusal;

void refuse(const std::string &path, const std::string &why)
{
    if (lastRefusal == why)
        return;
    lastRefusal = why;
    std::fprintf(stderr, "virtual Q-PIX: the control file %s %s; its commands are ignored\n", path.c_str(),
        why.c_str());
}

// The file's folder must be this user's and writable by nobody else: there no other account can put a
// file or a link under the name between two looks. -1 when it is not, after saying why.
int openFolder(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        refuse(path, "is in a folder that cannot be opened (" + std::string(std::strerror(errno)) + ")");
        return -1;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path, "is in a folder that is not private to this user");
        ::close(fd);
        return -1;
    }
    return fd;
}

// A regular file of this user in a private folder, never through a symbolic link; -1 otherwise.
int openControlFile(const std::string &path)
{
    const int folder = openFolder(path);
    if (folder < 0)
        return -1;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int openError = errno;
    ::close(folder);
    if (fd < 0) {
        if (openError == ELOOP)
            refuse(path, "is a symbolic link");
        else if (openError != ENOENT)
            refuse(path, std::string("cannot be opened (") + std::strerror(openError) + ")");
        return -1;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        refuse(path, "is not a regular file");
    } else if (info.st_uid != ::geteuid()) {
        refuse(path, "belongs to another user");
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Takes what was written since the last look and leaves the file empty for the next command. It is read
// and emptied through the descriptor that was checked, so nothing swapped in under its name is truncated;
// under an exclusive flock, so a writer that holds one while it writes loses no line to the emptying.
std::string takeCommands(const std::string &path)
{
    const int fd = openControlFile(path);
    if (fd < 0)
        return std::string();
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    lastRefusal.clear();
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
        text.append(buffer, size_t(std::max<ssize_t>(count, 0)));
    if (!text.empty() && ::ftruncate(fd, 0) != 0)
        refuse(path, std::string("cannot be emptied (") + std::strerror(errno) + ")");
    ::close(fd);
    return text;
}

void applyCommands(const std::string &text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string command = trimmed(line);
        const std::string refusal = command.empty() ? std::string() : applyControlCommand(command);
        if (!refusal.empty())
            std::fprintf(
                stderr, "virtual Q-PIX: control command \"%s\" %s\n", command.c_str(), refusal.c_str());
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

std::string applyControlCommand(const std::string &command)
{
    const size_t blank = command.find_first_of(Blanks);
    if (blank != std::string::npos)
        return applyUnitCommand(command.substr(0, blank), trimmed(command.substr(blank)));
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
        return UnknownCommand;
    return std::string();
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
