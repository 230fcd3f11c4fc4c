/*
 * Wraps a machine's state in a fixed header and a trailing checksum, and takes such bytes apart
 * again. Writing goes in two steps: encodeUnsealedStateFile lays out the bytes, the caller
 * computes the CRC over all but the checksum's place, and sealStateFile patches it in.
 * decodeStateFile checks the wrapping first and hands the state to the machine as its last step,
 * so a refusal before that has not touched the machine.
 */
#include "machines/state_file.h"

#include <string.h>

namespace machines {
namespace {

constexpr char MAGIC[8] = {'G', 'L', 'O', 'B', 'E', 'S', 'A', 'V'};
constexpr size_t DIGEST_SIZE = 32;
// 8 + 4 + 1 + 32 + 8 = 53 bytes; with the checksum, a file with an empty state takes 57.
constexpr size_t HEADER_SIZE = sizeof MAGIC + 4 + 1 + DIGEST_SIZE + 8;
constexpr size_t CHECKSUM_SIZE = STATE_FILE_CHECKSUM_SIZE;

// Every kind but "native" is coded 2, so a further kind needs its own code here, in kindName and
// in decodeStateFile's check.
uint8_t kindCode(const char* kind) { return strcmp(kind, "native") == 0 ? 1 : 2; }
const char* kindName(uint8_t code) { return code == 1 ? "the native build" : "a firmware image"; }

void putLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // Widened before the shift: a byte promoted to int could not be shifted by the 32 to 56 bits
    // an 8-byte number needs.
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::vector<uint8_t> encodeUnsealedStateFile(Machine& machine, const std::string& imageDigest) {
    std::vector<uint8_t> body;
    machine.saveState(body);
    std::vector<uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    putLe(out, STATE_FILE_VERSION, 4);
    out.push_back(kindCode(machine.stateKind()));
    std::string digest = imageDigest;
    // Pads an empty digest with zeros, so that the header keeps its fixed size; decodeStateFile
    // pads its own the same way before comparing.
    digest.resize(DIGEST_SIZE, '\0');
    out.insert(out.end(), digest.begin(), digest.end());
    putLe(out, body.size(), 8);
    out.insert(out.end(), body.begin(), body.end());
    putLe(out, 0, 4);
    return out;
}

void sealStateFile(std::vector<uint8_t>& file, uint32_t crc) {
    if (file.size() < CHECKSUM_SIZE)
        return;
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i)
        file[file.size() - CHECKSUM_SIZE + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool decodeStateFile(const uint8_t* data, size_t size, uint32_t crc, Machine& machine, const std::string& imageDigest,
                     std::string& error) {
    if (size < sizeof MAGIC || memcmp(data, MAGIC, sizeof MAGIC) != 0) {
        error = "not a globe-demo state file";
        return false;
    }
    if (size < HEADER_SIZE + CHECKSUM_SIZE) {
        error = "cut short: " + std::to_string(size) + " bytes";
        return false;
    }
    const uint8_t* p = data + sizeof MAGIC;
    const uint64_t version = getLe(p, 4);
    // Tested before the length and checksum, so that a file of another version is reported as that
    // and not as damaged.
    if (version != STATE_FILE_VERSION) {
        error = "format version " + std::to_string(version) + ", but this program reads version " +
                std::to_string(STATE_FILE_VERSION);
        return false;
    }
    const uint64_t length = getLe(p + 4 + 1 + DIGEST_SIZE, 8);
    // The size check above keeps this subtraction from wrapping. The match must be exact: a
    // 60-byte file has to claim 60 - 53 - 4 = 3 bytes.
    if (length != size - HEADER_SIZE - CHECKSUM_SIZE) {
        error = length > size - HEADER_SIZE - CHECKSUM_SIZE
                    ? "cut short: the state claims " + std::to_string(length) + " bytes, the file holds " +
                          std::to_string(size - HEADER_SIZE - CHECKSUM_SIZE)
                    : "bytes past the state's end";
        return false;
    }
    const size_t end = size - CHECKSUM_SIZE;
    if (getLe(data + end, 4) != crc) {
        error = "its checksum does not match: the file is damaged";
        return false;
    }
    const uint8_t kind = p[4];
    if (kind != 1 && kind != 2) {
        error = "a state of an unknown machine (" + std::to_string(kind) + ")";
        return false;
    }
    const uint8_t want = kindCode(machine.stateKind());
    if (kind != want) {
        error = std::string("a state of ") + kindName(kind) + ", but this run is of " + kindName(want);
        return false;
    }
    std::string digest = imageDigest;
    digest.resize(DIGEST_SIZE, '\0');
    if (memcmp(p + 5, digest.data(), DIGEST_SIZE) != 0) {
        error = "saved from another firmware image (its SHA-256 differs)";
        return false;
    }
    // The machine's own reason arrives in `error` and gets the prefix below.
    if (!machine.loadState(data + HEADER_SIZE, length, error)) {
        error = "not a sound state: " + error;
        return false;
    }
    return true;
}

}  // namespace machines
