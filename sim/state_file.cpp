/*
 * Wraps the machines-side state format with the two values it is handed from here: a CRC-32 over
 * the file's bytes and a SHA-256 of the machine's image. Saving and loading go through the same
 * two helpers, so both directions must keep computing them alike.
 */
#include "sim/state_file.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

#include "sim/input_file.h"

namespace sim {
namespace {

uint32_t checksum(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // zlib takes a 32-bit length, so larger input goes in pieces of at most 1 GiB, the CRC
        // carried along: 2.5 GiB takes three calls.
        const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = crc32(crc, data, n);
        data += n;
        size -= n;
    }
    return static_cast<uint32_t>(crc);
}

// The SHA-256 of the machine's image (its loadable bytes), which names the
// image a state was saved from; empty for the native build.
std::string imageDigest(const machines::Machine& machine) {
    const std::string_view image = machine.stateImage();
    std::string out;
    if (!image.empty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The digest is kept as 32 raw bytes, not as hex text.
        if (EVP_Digest(image.data(), image.size(), digest, &n, EVP_sha256(), nullptr))
            out.assign(reinterpret_cast<const char*>(digest), n);
    }
    return out;
}

}  // namespace

std::vector<uint8_t> encodeStateFile(machines::Machine& machine) {
    std::vector<uint8_t> out = machines::encodeUnsealedStateFile(machine, imageDigest(machine));
    // Sealing comes last, as the CRC covers everything before the checksum's own bytes at the end.
    machines::sealStateFile(out, checksum(out.data(), out.size() - machines::STATE_FILE_CHECKSUM_SIZE));
    return out;
}

bool decodeStateFile(const std::vector<uint8_t>& bytes, machines::Machine& machine, std::string& error) {
    // Input shorter than the checksum covers nothing, instead of the unsigned subtraction wrapping
    // round.
    const size_t covered = bytes.size() >= machines::STATE_FILE_CHECKSUM_SIZE
                               ? bytes.size() - machines::STATE_FILE_CHECKSUM_SIZE
                               : 0;
    return machines::decodeStateFile(bytes.data(), bytes.size(), checksum(bytes.data(), covered), machine,
                                     imageDigest(machine), error);
}

bool loadStateFile(const std::string& path, machines::Machine& machine, std::string& error) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!readInputFile(path, STATE_FILE_MAX, bytes, why) || !decodeStateFile(bytes, machine, why)) {
        error = "--load-state '" + path + "': " + why;
        return false;
    }
    return true;
}

}  // namespace sim
