// The engine's small text font: glyphs 6 pixels high for codes 32 to 127.
//
// Font data layout (all bytes):
//   [0] cell width (6)   [1] glyph height (6)   [2] first code (32)   [3] code count (96)
//   then, per code, GLYPH_BYTES bytes: the advance in pixels (mostly 5), then one
//   byte per row, top row first, bit 7 = the leftmost column of the cell.
#pragma once

#include <stdint.h>

class TIC80 {
public:
    static constexpr int HEADER_BYTES = 4;
    static constexpr int GLYPH_BYTES = 7;
    static constexpr int HEIGHT = 6;
    static constexpr int FIRST = 32;
    static constexpr int COUNT = 96;

    static const uint8_t* font();
};
