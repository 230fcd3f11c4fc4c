// libFuzzer target: the firmware loader. Any bytes must load as an image that
// fits the chip or be refused with one line; never a crash or a hang.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fwemu/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("elf-fuzz", 0);
    if (fd < 0)
        abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string error;
    const auto image = fwemu::ElfImage::load(path, error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos)
            abort();
        return 0;
    }
    if (image->flash().size() != 256 * 1024 || image->flashUsed() > image->flash().size())
        abort();
    if (image->ramClaimedEnd() < 0x10000000u || image->ramClaimedEnd() > 0x10008000u)
        abort();
    return 0;
}
