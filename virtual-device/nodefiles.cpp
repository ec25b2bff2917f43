/*
 * Creates and unlinks the empty files that stand for device nodes. folder() settles on one
 * directory per process, either the one named in the environment or a fresh temporary one, and
 * devicePath() builds the names inside it. NodeFiles::sync() compares the files its object has
 * made with the paths now present, and notes those in a temporary folder for the exit handler too.
 */
#include "nodefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace VirtualQpix {

namespace {

constexpr const char *NodeDirVariable = "QPIX_VIRTUAL_NODE_DIR";

struct Folder
{
    std::string path;
    bool owned = false; // made by this process, so removed at its exit
};

// Guards createdEver, which belongs to the process, while each NodeFiles object has its own
// mCreated.
std::mutex createdMutex;
std::set<std::string> createdEver; // every node file this process made in its own folder

void removeOwnFolder();

const Folder &folder()
{
    // Runs once, so later changes to the environment have no effect on the paths.
    static const Folder made = [] {
        Folder result;
        const char *shared = std::getenv(NodeDirVariable);
        // A variable set to an empty string counts as not set.
        if (shared && *shared) {
            result.path = shared;
            ::mkdir(shared, 0700);
            return result;
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpix-virtual-XXXXXX";
        // mkdtemp() replaces the X characters in place, so pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data())) {
            result.path = pattern;
            result.owned = true;
            std::atexit(removeOwnFolder);
        } else {
            std::perror("qpix-virtual: cannot make the folder of the device nodes");
            result.path = "/nonexistent-qpix-virtual";
        }
        return result;
    }();
    return made;
}

void removeOwnFolder()
{
    std::lock_guard<std::mutex> lock(createdMutex);
    for (const std::string &path : createdEver)
        ::unlink(path.c_str());
    ::rmdir(folder().path.c_str());
}

} // namespace

std::string nodeDirectory()
{
    return folder().path;
}

std::string devicePath(size_t deviceIndex, int interfaceNumber)
{
    // Device 0 with interface 1 gives a file named virtual-qpix-0-1.
    return folder().path + "/virtual-qpix-" + std::to_string(deviceIndex) + "-"
        + std::to_string(interfaceNumber);
}

// Takes the complete list of present paths each time, since whatever is missing from it loses its
// file. A device gets a new node only if a call in between saw it absent.
void NodeFiles::sync(const std::vector<std::string> &presentPaths)
{
    for (auto it = mCreated.begin(); it != mCreated.end();) {
        if (std::find(presentPaths.begin(), presentPaths.end(), *it) != presentPaths.end()) {
            ++it;
            continue;
        }
        ::unlink(it->c_str());
        it = mCreated.erase(it);
    }
    for (const std::string &path : presentPaths) {
        if (mCreated.count(path))
            continue;
        // Another process sharing the folder may have made it already: then both claim the same file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(("qpix-virtual: cannot make " + path).c_str());
            // The path is not remembered as created, so the next sync() tries again.
            continue;
        }
        ::close(fd);
        mCreated.insert(path);
        if (folder().owned) {
            std::lock_guard<std::mutex> lock(createdMutex);
            createdEver.insert(path);
        }
    }
}

} // namespace VirtualQpix
