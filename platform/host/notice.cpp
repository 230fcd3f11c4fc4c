/*
 * Renders centred text into a fresh black picture in memory, without touching the panel. Each line
 * is measured first and then drawn glyph by glyph from the font's bit rows, with every font pixel
 * enlarged to a square block.
 */
#include "platform/host/notice.h"

#include "engine/screen.h"
#include "engine/tic80_font.h"

namespace host {

std::vector<uint16_t> noticePicture(const std::vector<std::string>& lines, int zoom, uint16_t colour) {
    std::vector<uint16_t> px(static_cast<size_t>(LCDWIDTH) * LCDHEIGHT, 0);
    const uint8_t* font = TIC80::font();
    // The font starts with its cell width, glyph height, first character code and glyph count.
    const int cell = font[0], height = font[1], first = font[2], count = font[3];
    const int lineHeight = (height + 2) * zoom;
    // Negative when there are too many lines; the bounds check below then cuts off the top and
    // bottom alike.
    int y = (LCDHEIGHT - static_cast<int>(lines.size()) * lineHeight) / 2;
    for (const std::string& line : lines) {
        // Each glyph advances by its own width and one pixel between.
        auto glyph = [&](char c) -> const uint8_t* {
            // Without the cast, a byte above 127 could turn negative where char is signed.
            const int code = static_cast<unsigned char>(c);
            return code >= first && code < first + count
                       ? font + TIC80::HEADER_BYTES + (code - first) * TIC80::GLYPH_BYTES
                       : nullptr;
        };
        int width = 0;
        for (char c : line)
            if (const uint8_t* g = glyph(c))
                width += (g[0] + 1) * zoom;
        // Two glyphs 5 wide at zoom 2 take 2 * 6 * 2 = 24 pixels, so x is (220 - 24) / 2 = 98.
        int x = (LCDWIDTH - width) / 2;
        for (char c : line) {
            const uint8_t* g = glyph(c);
            // Characters the font lacks take no space, just as in the measuring loop; the two must
            // agree or the line drifts off centre.
            if (!g)
                continue;
            for (int row = 0; row < height; ++row)
                for (int col = 0; col < cell; ++col) {
                    // The top bit of a row byte is the glyph's leftmost pixel.
                    if (!(g[1 + row] & (0x80 >> col)))
                        continue;
                    for (int dy = 0; dy < zoom; ++dy)
                        for (int dx = 0; dx < zoom; ++dx) {
                            const int px_x = x + col * zoom + dx, px_y = y + row * zoom + dy;
                            if (px_x >= 0 && px_x < LCDWIDTH && px_y >= 0 && px_y < LCDHEIGHT)
                                px[static_cast<size_t>(px_y) * LCDWIDTH + px_x] = colour;
                        }
                }
            x += (g[0] + 1) * zoom;
        }
        y += lineHeight;
    }
    return px;
}

}  // namespace host
