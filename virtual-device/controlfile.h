#pragma once

#include <string>

namespace VirtualQpix {

// Interactive hot-plug: when QPIX_VIRTUAL_CONTROL names a file, one background thread reads it every
// ControlPollMs, applies its commands, one a line, and empties it. It takes only a regular file of this
// user in a folder no other account may write, opened without following a symbolic link.
constexpr int ControlPollMs = 200;

// "unplug", "plug", "unplug N", "plug N", "renew N", "stall", "unstall", "second" or "reset". Empty when
// applied; otherwise why not, in words.
std::string applyControlCommand(const std::string &command);
// Starts the watcher at most once per process; does nothing when the variable is unset or empty.
void startControlFileFromEnvironment();

} // namespace VirtualQpix
