#include "sim/state_file.h"

#include <string.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "sim/input_file.h"

namespace sim {
namespace {

constexpr char MAGIC[8] = {'G', 'L', 'O', 'B', 'E', 'S', 'A', 'V'};
constexpr size_t DIGEST_SIZE = 32;
constexpr size_t HEADER_SIZE = sizeof MAGIC + 4 + 1 + DIGEST_SIZE + 8;
constexpr size_t CHECKSUM_SIZE = 4;

uint8_t kindCode(const char* kind) { return strcmp(kind, "native") == 0 ? 1 : 2; }
const char* kindName(uint8_t code) { return code == 1 ? "the native build" : "a firmware image"; }

void putLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint32_t checksum(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = crc32(crc, data, n);
        data += n;
        size -= n;
    }
    return static_cast<uint32_t>(crc);
}

// The SHA-256 of the machine's image (its loadable bytes), which names the
// image a state was saved from; 32 zeros for the native build.
std::string imageDigest(const machines::Machine& machine) {
    const std::string_view image = machine.stateImage();
    std::string out;
    if (!image.empty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_Digest(image.data(), image.size(), digest, &n, EVP_sha256(), nullptr))
            out.assign(reinterpret_cast<const char*>(digest), n);
    }
    out.resize(DIGEST_SIZE, '\0');
    return out;
}

}  // namespace

std::vector<uint8_t> encodeStateFile(machines::Machine& machine) {
    std::vector<uint8_t> body;
    machine.saveState(body);
    std::vector<uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    putLe(out, STATE_FILE_VERSION, 4);
    out.push_back(kindCode(machine.stateKind()));
    const std::string digest = imageDigest(machine);
    out.insert(out.end(), digest.begin(), digest.end());
    putLe(out, body.size(), 8);
    out.insert(out.end(), body.begin(), body.end());
    putLe(out, checksum(out.data(), out.size()), 4);
    return out;
}

bool decodeStateFile(const std::vector<uint8_t>& bytes, machines::Machine& machine, std::string& error) {
    if (bytes.size() < sizeof MAGIC || memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
        error = "not a globe-demo state file";
        return false;
    }
    if (bytes.size() < HEADER_SIZE + CHECKSUM_SIZE) {
        error = "cut short: " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    const uint8_t* p = bytes.data() + sizeof MAGIC;
    const uint64_t version = getLe(p, 4);
    if (version != STATE_FILE_VERSION) {
        error = "format version " + std::to_string(version) + ", but this program reads version " +
                std::to_string(STATE_FILE_VERSION);
        return false;
    }
    const uint64_t length = getLe(p + 4 + 1 + DIGEST_SIZE, 8);
    if (length != bytes.size() - HEADER_SIZE - CHECKSUM_SIZE) {
        error = length > bytes.size() - HEADER_SIZE - CHECKSUM_SIZE
                    ? "cut short: the state claims " + std::to_string(length) + " bytes, the file holds " +
                          std::to_string(bytes.size() - HEADER_SIZE - CHECKSUM_SIZE)
                    : "bytes past the state's end";
        return false;
    }
    const size_t end = bytes.size() - CHECKSUM_SIZE;
    if (getLe(bytes.data() + end, 4) != checksum(bytes.data(), end)) {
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
    const std::string digest = imageDigest(machine);
    if (memcmp(p + 5, digest.data(), DIGEST_SIZE) != 0) {
        error = "saved from another firmware image (its SHA-256 differs)";
        return false;
    }
    if (!machine.loadState(bytes.data() + HEADER_SIZE, length, error)) {
        error = "not a sound state: " + error;
        return false;
    }
    return true;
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
