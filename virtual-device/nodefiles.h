#pragma once

#include "virtualqpix.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace VirtualQpix {

std::string devicePath(size_t deviceIndex, int interfaceNumber);

// Keeps the files in step with the bus: a node exists while its device is present, and a device that
// comes back gets a new node, as the kernel makes one, so a claim on the old one no longer holds it.
class NodeFiles
{
public:
    void sync(const std::vector<std::string> &presentPaths);

private:
    std::set<std::string> mCreated;
};

} // namespace VirtualQpix
