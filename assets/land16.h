// The Earth picture: 256 x 256 RGB565 pixels, little-endian, row after row from
// the top; pixel (column c, row r) at byte 512 * r + 2 * c; 131,072 bytes.
#pragma once

#include <stdint.h>

class land16 {
public:
    static constexpr int WIDTH = 256;
    static constexpr int HEIGHT = 256;
    static constexpr int BYTES = WIDTH * HEIGHT * 2;

    // The first byte of the read-only array; the same address at every call.
    static const uint8_t* bin();
};
