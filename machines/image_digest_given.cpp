#include <string.h>

#include <vector>

#include "machines/image_digest.h"

namespace machines {
namespace {

std::vector<uint8_t> givenBytes;
std::string givenDigest;

}  // namespace

void giveSha256(const uint8_t* data, size_t size, const std::string& digest) {
    givenBytes.assign(data, data + size);
    givenDigest = digest;
}

// The page links no hash library: the browser's digest, for the bytes it was
// computed from.
std::string sha256(const uint8_t* data, size_t size) {
    if (size != givenBytes.size() || (size && memcmp(data, givenBytes.data(), size) != 0))
        return {};
    return givenDigest;
}

}  // namespace machines
