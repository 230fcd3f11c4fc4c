#include "machines/image_digest.h"

namespace machines {

// The browser page links no hash library and writes no state files.
std::string sha256(const uint8_t*, size_t) { return {}; }

}  // namespace machines
