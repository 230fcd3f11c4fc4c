// The SHA-256 of a firmware image's loadable bytes, which its saved states
// name so that a state is never loaded into another image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace machines {

// The 32-byte digest of `size` bytes at `data`; empty where the build has no
// hash library (the browser page, which writes no state files).
std::string sha256(const uint8_t* data, size_t size);

}  // namespace machines
