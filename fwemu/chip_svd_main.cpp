// chip-svd OUT.svd: writes the emulated chip's register description as a
// CMSIS-SVD file, for the debuggers that show peripheral registers.
#include <stdio.h>

#include <string>

#include "fwemu/register_map.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: chip-svd OUT.svd\n", stderr);
        return 2;
    }
    const std::string text = fwemu::chip::svd();
    const std::string temp = std::string(argv[1]) + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0 ||
        rename(temp.c_str(), argv[1]) != 0) {
        perror(argv[1]);
        remove(temp.c_str());
        return 1;
    }
    return 0;
}
