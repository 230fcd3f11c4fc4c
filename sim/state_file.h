// The saved-state file: a small versioned binary format of our own.
//
//   bytes 0-7    the magic "GLOBESAV"
//   4 bytes      the format's version (1)
//   1 byte       the machine: 1 the native build, 2 a firmware image
//   32 bytes     for a firmware image the SHA-256 of its loadable bytes
//                (zeros for the native build)
//   8 bytes      the length of the machine's state that follows
//   ...          the machine's state: sections of a four-letter tag, a
//                4-byte length and that many bytes (machines/state_sections.h)
//   4 bytes      zlib's CRC-32 of everything before it
//
// Numbers are little-endian. A file is refused whole, with one line, when
// any of this does not hold or the machine finds its state unsound.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "machines/machine.h"

namespace sim {

constexpr uint32_t STATE_FILE_VERSION = 1;
// Far past any machine's state (a firmware state with its flash is under
// 400 KB): a larger file is not one of ours.
constexpr size_t STATE_FILE_MAX = 16u << 20;

// The machine's state as a state file.
std::vector<uint8_t> encodeStateFile(machines::Machine& machine);

// Puts the state in `bytes` into `machine`; false with the reason (one
// line, without the file's name) and the machine as it was.
bool decodeStateFile(const std::vector<uint8_t>& bytes, machines::Machine& machine, std::string& error);

// Reads `path` and loads it: false with one line naming the file.
bool loadStateFile(const std::string& path, machines::Machine& machine, std::string& error);

}  // namespace sim
