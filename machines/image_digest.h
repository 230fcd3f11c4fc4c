// The SHA-256 of a firmware image's loadable bytes, which its saved states
// name so that a state is never loaded into another image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace machines {

// The 32-byte digest of `size` bytes at `data`. The browser page has no hash
// library: there it is the digest given for those bytes (giveSha256), and
// empty for any others.
std::string sha256(const uint8_t* data, size_t size);

// The page: the digest the browser computed of these bytes.
void giveSha256(const uint8_t* data, size_t size, const std::string& digest);

}  // namespace machines
