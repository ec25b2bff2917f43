/*
 * Reads, writes and lists the small kernel files a gadget is built from, and takes a gadget apart
 * again. The writers return false and put path and reason in error, while the readers answer with
 * an empty string or list, so a missing file and an empty one look the same to the caller.
 * removeGadgetDirectory() builds on both and ignores failures, which lets it run on a half-made
 * gadget.
 */
#include "configfsfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VirtualQpix::Usb {

std::string errnoText(int error)
{
    return std::strerror(error);
}

std::string runtimeDirectory()
{
    // Settled once, on the first call: later changes to TMPDIR have no effect, so lock files,
    // nodes and mounts stay in the same folder for the whole run.
    static const std::string directory = [] {
        std::string path = "/run/qpix-usb-gadget";
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            const char *tmp = std::getenv("TMPDIR");
            path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpix-usb-gadget";
            ::mkdir(path.c_str(), 0755);
        }
        return path;
    }();
    return directory;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string &path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

// The data goes in with one write, as a configfs attribute takes its value whole, and a partial
// write is reported as EIO. There is no O_CREAT, so a missing attribute is an error.
bool writeFile(const std::string &path, const void *data, size_t size, std::string &error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + errnoText(errno);
        return false;
    }
    const ssize_t written = ::write(fd, data, size);
    // Saved first, because close() may change errno.
    const int writeError = errno;
    ::close(fd);
    if (written != ssize_t(size)) {
        error = path + ": " + errnoText(written < 0 ? writeError : EIO);
        return false;
    }
    return true;
}

bool writeText(const std::string &path, const std::string &text, std::string &error)
{
    return writeFile(path, text.data(), text.size(), error);
}

std::string readText(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "re")) {
        char buffer[256];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, count);
        std::fclose(file);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

bool makeDirectory(const std::string &path, std::string &error)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    error = path + ": " + errnoText(errno);
    return false;
}

std::vector<std::string> entries(const std::string &directory)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(directory.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::string hex4(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

void removeGadgetDirectory(const std::string &directory)
{
    std::string ignored;
    if (!readText(directory + "/UDC").empty())
        writeText(directory + "/UDC", "\n", ignored);
    // configfs refuses to remove a function that is still linked or a configuration that still
    // holds links, so the links go first, then the language folders, then the configuration.
    // Attribute files need no unlinking; they vanish with their folder.
    for (const std::string &config : entries(directory + "/configs")) {
        const std::string configDir = directory + "/configs/" + config;
        for (const std::string &name : entries(configDir)) {
            struct stat info
            {
            };
            if (::lstat((configDir + "/" + name).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
                ::unlink((configDir + "/" + name).c_str());
        }
        for (const std::string &language : entries(configDir + "/strings"))
            ::rmdir((configDir + "/strings/" + language).c_str());
        ::rmdir(configDir.c_str());
    }
    for (const std::string &function : entries(directory + "/functions"))
        ::rmdir((directory + "/functions/" + function).c_str());
    for (const std::string &language : entries(directory + "/strings"))
        ::rmdir((directory + "/strings/" + language).c_str());
    ::rmdir(directory.c_str());
}

std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Gives "/a" for "/a/b" and an empty string for "/a", so a loop that climbs upwards comes to an
// end.
std::string parent(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// "dummy_udc.1" gives "/dummy_hcd.1/". The closing slash keeps it from matching "/dummy_hcd.10/".
std::string hostControllerMark(const std::string &controller)
{
    const std::string prefix = "dummy_udc.";
    if (controller.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return "/dummy_hcd." + controller.substr(prefix.size()) + "/";
}

} // namespace VirtualQpix::Usb
