// The panel's RGB565 pixels as 8-bit channels, the one conversion every
// picture of the panel uses (the desktop's PNG, recordings and the page's
// canvas): the 5- and 6-bit channels widened by bit replication, so that
// black stays 0 and full intensity 255.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rgb888 {

inline uint8_t red(uint16_t v) {
    const unsigned r = v >> 11;
    return static_cast<uint8_t>((r << 3) | (r >> 2));
}
inline uint8_t green(uint16_t v) {
    const unsigned g = (v >> 5) & 0x3F;
    return static_cast<uint8_t>((g << 2) | (g >> 4));
}
inline uint8_t blue(uint16_t v) {
    const unsigned b = v & 0x1F;
    return static_cast<uint8_t>((b << 3) | (b >> 2));
}

// `count` pixels into R, G, B bytes (3 a pixel) or, with `alpha`, R, G, B
// and an opaque alpha (4 a pixel).
inline void convert(const uint16_t* px, size_t count, uint8_t* out, bool alpha) {
    for (size_t i = 0; i < count; ++i) {
        *out++ = red(px[i]);
        *out++ = green(px[i]);
        *out++ = blue(px[i]);
        if (alpha)
            *out++ = 0xFF;
    }
}

}  // namespace rgb888
