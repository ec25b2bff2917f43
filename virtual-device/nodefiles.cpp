#include "nodefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace VirtualQpix {

namespace {

constexpr const char *NodeDirVariable = "QPIX_VIRTUAL_NODE_DIR";

// The folder of the node files. Never destroyed: threads of the program may still enumerate while the
// process ends, and static destructors run in an order nobody chose. Once the folder is removed at exit
// no file is made any more.
struct Folder
{
    std::mutex mutex;
    std::string path;
    bool owned = false; // made by this process, so removed at its exit
    pid_t owner = 0; // a forked child that exits without exec must not take it away
    bool removed = false;
    std::set<std::string> made; // every file this process made in its own folder, still there
};

void removeOwnFolder();

Folder &folder()
{
    static Folder *const made = [] {
        auto *result = new Folder;
        const char *shared = std::getenv(NodeDirVariable);
        if (shared && *shared) {
            result->path = shared;
            ::mkdir(shared, 0700);
            return result;
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpix-virtual-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            result->path = pattern;
            result->owned = true;
            result->owner = ::getpid();
            std::atexit(removeOwnFolder);
        } else {
            std::perror("qpix-virtual: cannot make the folder of the device nodes");
            result->path = "/nonexistent-qpix-virtual";
        }
        return result;
    }();
    return *made;
}

void removeOwnFolder()
{
    Folder &own = folder();
    std::lock_guard<std::mutex> lock(own.mutex);
    own.removed = true;
    if (::getpid() != own.owner)
        return;
    for (const std::string &path : own.made)
        ::unlink(path.c_str());
    own.made.clear();
    ::rmdir(own.path.c_str());
}

std::string baseName(const std::string &path)
{
    return path.substr(path.find_last_of('/') + 1);
}

void removeNode(const std::string &path, const std::string &target)
{
    Folder &own = folder();
    std::lock_guard<std::mutex> lock(own.mutex);
    for (const std::string &file : {path, target}) {
        ::unlink(file.c_str());
        own.made.erase(file);
    }
}

// False when the node could not be made, or the folder is already gone at exit.
bool makeNode(const NodeFile &node)
{
    Folder &own = folder();
    std::lock_guard<std::mutex> lock(own.mutex);
    if (own.removed)
        return false;
    // Another process sharing the folder may have made the file already: then both claim the same one.
    const int fd = ::open(node.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::perror(("qpix-virtual: cannot make " + node.target).c_str());
        return false;
    }
    ::close(fd);
    if (own.owned)
        own.made.insert(node.target);
    // Made aside and renamed over: a link left by another process may point to another port.
    const std::string aside = node.path + ".new-" + std::to_string(::getpid());
    ::unlink(aside.c_str());
    if (::symlink(baseName(node.target).c_str(), aside.c_str()) != 0
        || ::rename(aside.c_str(), node.path.c_str()) != 0) {
        std::perror(("qpix-virtual: cannot make " + node.path).c_str());
        ::unlink(aside.c_str());
        return false;
    }
    if (own.owned)
        own.made.insert(node.path);
    return true;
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

NodeFile nodeFile(size_t deviceIndex, int interfaceNumber, uint8_t busNumber, uint8_t portNumber)
{
    return {devicePath(deviceIndex, interfaceNumber),
        folder().path + "/" + std::to_string(busNumber) + "-" + std::to_string(portNumber) + ":1."
            + std::to_string(interfaceNumber)};
}

void NodeFiles::sync(const std::vector<NodeFile> &present)
{
    for (auto it = mCreated.begin(); it != mCreated.end();) {
        const bool stays = std::any_of(present.begin(), present.end(),
            [&](const NodeFile &node) { return node.path == it->first && node.target == it->second; });
        if (stays) {
            ++it;
            continue;
        }
        removeNode(it->first, it->second);
        it = mCreated.erase(it);
    }
    for (const NodeFile &node : present) {
        if (mCreated.count(node.path) == 0 && makeNode(node))
            mCreated.emplace(node.path, node.target);
    }
}

} // namespace VirtualQpix
