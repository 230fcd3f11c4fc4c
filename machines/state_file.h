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
//
// The CRC-32 and the image's SHA-256 are the caller's to compute (the
// desktop with zlib and libcrypto, the page with the browser's), so that
// both front ends share the rest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "machines/machine.h"

namespace machines {

constexpr uint32_t STATE_FILE_VERSION = 1;
// Far past any machine's state (a firmware state with its flash is under
// 400 KB): a larger file is not one of ours.
constexpr size_t STATE_FILE_MAX = 16u << 20;
// The checksum at the file's end.
constexpr size_t STATE_FILE_CHECKSUM_SIZE = 4;

// The machine's state as a state file, its checksum left as zeros;
// `digest` the SHA-256 of the machine's image (stateImage()), empty for the
// native build.
std::vector<uint8_t> encodeUnsealedStateFile(Machine& machine, const std::string& digest);
// Puts `crc`, the CRC-32 of the bytes before the checksum, in its place.
void sealStateFile(std::vector<uint8_t>& file, uint32_t crc);

// Puts the state in the `size` bytes at `data` into `machine`, given `crc`,
// the CRC-32 of all but the last four of them (any value when there are
// fewer), and `digest`, as for encoding; false with the reason (one line,
// without the file's name) and the machine as it was.
bool decodeStateFile(const uint8_t* data, size_t size, uint32_t crc, Machine& machine, const std::string& digest,
                     std::string& error);

}  // namespace machines
