// The firmware image from a file on the host: its bytes read whole, then the
// checks of ElfImage::fromBytes.
#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "fwemu/elf_image.h"

namespace fwemu {
namespace {

constexpr uint64_t MAX_FILE_BYTES = ElfImage::MAX_FILE_BYTES;

// Reads a regular file of at most MAX_FILE_BYTES. Opened without blocking,
// so that a FIFO with no writer is refused instead of waited for.
bool readFile(const std::string& path, std::vector<char>& bytes, std::string& error) {
    const std::string name = "firmware '" + path + "'";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + name + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        error = "cannot read " + name + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        ok = false;
    } else if (static_cast<uint64_t>(st.st_size) > MAX_FILE_BYTES) {
        error = name + " is " + std::to_string(st.st_size) + " bytes, more than an image for this chip can be (" +
                std::to_string(MAX_FILE_BYTES >> 20) + " MB)";
        ok = false;
    }
    if (ok) {
        // Room for one byte more than the file has, to see it grow meanwhile.
        bytes.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == bytes.size())
                bytes.resize(std::min<size_t>(bytes.size() * 2, MAX_FILE_BYTES + 1));
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = "cannot read " + name + ": " + strerror(errno);
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
            if (got > MAX_FILE_BYTES) {
                error = name + " is more than an image for this chip can be (" + std::to_string(MAX_FILE_BYTES >> 20) +
                        " MB)";
                ok = false;
                break;
            }
        }
        bytes.resize(got);
    }
    close(fd);
    return ok;
}

// A symbol's name as lines show it: demangled, or as it is when it is not a
// mangled one. The desktop's images from their files show their names so;
// the page's keep them as they are (it links no demangler).
std::string demangled(const std::string& name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && plain ? plain : name;
    free(plain);
    return out;
}

}  // namespace

std::unique_ptr<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
    std::vector<char> bytes;
    if (!readFile(path, bytes, error))
        return nullptr;
    auto image = fromBytes(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error);
    if (image)
        image->shown_ = demangled;
    return image;
}

}  // namespace fwemu
