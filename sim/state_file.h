// The saved-state file on the desktop: the format of machines/state_file.h
// with zlib's CRC-32, read from and written to files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "machines/machine.h"
#include "machines/state_file.h"

namespace sim {

using machines::STATE_FILE_MAX;
using machines::STATE_FILE_VERSION;

// The machine's state as a state file.
std::vector<uint8_t> encodeStateFile(machines::Machine& machine);

// Puts the state in `bytes` into `machine`; false with the reason (one
// line, without the file's name) and the machine as it was.
bool decodeStateFile(const std::vector<uint8_t>& bytes, machines::Machine& machine, std::string& error);

// Reads `path` and loads it: false with one line naming the file.
bool loadStateFile(const std::string& path, machines::Machine& machine, std::string& error);

}  // namespace sim
