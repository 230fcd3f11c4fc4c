/*
 * Hashes a buffer in one OpenSSL call and returns the raw digest bytes, not hex; empty on failure.
 */
#include "machines/image_digest.h"

#include <openssl/evp.h>

namespace machines {

std::string sha256(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr))
        return {};
    return std::string(reinterpret_cast<const char*>(digest), n);
}

}  // namespace machines
