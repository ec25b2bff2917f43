#pragma once

// Small file helpers for configfs, sysfs and the program's runtime folder, shared by both kinds of gadget.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VirtualQpix::Usb {

constexpr const char *ConfigfsGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char *Controllers = "/sys/class/udc";
constexpr const char *English = "0x409";

std::string errnoText(int error);
// /run/qpix-usb-gadget, or a folder under TMPDIR where /run is not ours to write.
std::string runtimeDirectory();
bool exists(const std::string &path);
bool writeFile(const std::string &path, const void *data, size_t size, std::string &error);
bool writeText(const std::string &path, const std::string &text, std::string &error);
// The file's text without trailing white space; empty when it cannot be read.
std::string readText(const std::string &path);
bool makeDirectory(const std::string &path, std::string &error);
std::vector<std::string> entries(const std::string &directory);
std::string hex4(uint16_t value);
// Unbinds a gadget and takes its configfs folder apart, in the reverse order of its making.
void removeGadgetDirectory(const std::string &directory);
// The directory a sysfs link leads to, or empty.
std::string resolved(const std::string &path);
std::string parent(const std::string &path);
// The part of a sysfs path that marks the host side paired with a dummy_udc controller ("/dummy_hcd.N/"),
// empty for other controllers.
std::string hostControllerMark(const std::string &controller);

} // namespace VirtualQpix::Usb
