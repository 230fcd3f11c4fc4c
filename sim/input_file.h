// Reading a whole input file that the run needs before it starts (a saved
// state, a press script): a regular file, a FIFO or a device, up to a size.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// False with the reason in `why` (no such file, a directory, longer than
// `maxBytes`, a read error).
bool readInputFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out, std::string& why);

}  // namespace sim
