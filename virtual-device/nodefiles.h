#pragma once

#include "virtualqpix.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VirtualQpix {

// The path hidapi lists for an interface: a symbolic link to the file that stands for its node.
std::string devicePath(size_t deviceIndex, int interfaceNumber);

// One interface's node: the listed path, and the file it links to, named after the device's USB port as
// hidapi's libusb backend names an interface ("1-1:1.0"), so that a program can tell where the device is
// on the bus as it tells a hidraw node's through sysfs.
struct NodeFile
{
    std::string path;
    std::string target;
};
NodeFile nodeFile(size_t deviceIndex, int interfaceNumber, uint8_t busNumber, uint8_t portNumber);

// Keeps the files in step with the bus: a node exists while its device is present, and a device that
// comes back, or comes up on another port, gets a new node, as the kernel makes one, so a claim on the old
// one no longer holds it.
class NodeFiles
{
public:
    void sync(const std::vector<NodeFile> &present);

private:
    std::map<std::string, std::string> mCreated; // listed path -> its target
};

} // namespace VirtualQpix
