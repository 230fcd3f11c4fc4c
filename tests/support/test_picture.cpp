#include "assets/land16.h"

// Pixel (column c, row r) is r * 256 + c, stored little-endian like the real one.
const uint8_t* land16::bin() {
    alignas(4) static uint8_t d[BYTES];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < WIDTH * HEIGHT; ++i) {
            d[2 * i] = static_cast<uint8_t>(i & 0xFF);
            d[2 * i + 1] = static_cast<uint8_t>(i >> 8);
        }
        made = true;
    }
    return d;
}
