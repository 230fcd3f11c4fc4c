// The page's image reader on the host: the loader over fwemu/memory_elf/ (in
// place of libelf), as the page's module compiles it. Prints the one line the
// page shows for FILE, or "ok" and what it read: the flash bytes used, a hash
// of the flash, the functions, the code labels and a symbol's address.
// Usage: page-image-reader FILE SYMBOL
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fwemu/elf_image.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    std::string error;
    const auto image = fwemu::ElfImage::fromBytes(argv[1], reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size(), error);
    if (!image) {
        printf("%s\n", error.c_str());
        return 1;
    }
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (uint8_t b : image->flash())
        hash = (hash ^ b) * 1099511628211ull;
    const fwemu::Symbol* s = image->symbol(argv[2]);
    printf("ok %u %016llx %zu %zu %08x\n", image->flashUsed(), static_cast<unsigned long long>(hash),
           image->functions().size(), image->codeLabels().size(), s ? s->address : 0);
    return 0;
}
