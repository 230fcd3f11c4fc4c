#include "engine/direct.h"

#include "engine/lcd.h"
#include "engine/tic80_font.h"

#include <target/assembly.h>
#include <target/code_placement.h>

namespace {

// One run of n pixels of colour c from (x, y): the run is addressed by x, then
// y, then the pixel register is selected. n >= 1.
[[maybe_unused]] void fillRun(int32_t x, int32_t y, int32_t n, int32_t c) {
    lcd::setRegister(lcd::REG_CURSOR_X, static_cast<uint16_t>(x));
    lcd::setRegister(lcd::REG_CURSOR_Y, static_cast<uint16_t>(y));
    lcd::selectRegister(lcd::REG_PIXELS);
    lcd::repeatData(static_cast<uint16_t>(c), static_cast<uint32_t>(n));
}

// Drawing operations end with the cursor at (0, 0) and register 0x20 selected.
void homeCursor() {
    lcd::setRegister(lcd::REG_CURSOR_X, 0);
    lcd::setRegister(lcd::REG_CURSOR_Y, 0);
}

}  // namespace

Direct::Direct(const uint8_t* font) : font_(font) {}

void Direct::clear(int32_t c) {
    lcd::selectRegister(lcd::REG_PIXELS);
    lcd::repeatData(static_cast<uint16_t>(c), static_cast<uint32_t>(LCDWIDTH * LCDHEIGHT));
}

void Direct::fillRect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t c) {
    // Clip in 64 bits so that no sum of the caller's values can overflow.
    int64_t x0 = x, y0 = y, x1 = static_cast<int64_t>(x) + w, y1 = static_cast<int64_t>(y) + h;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > LCDWIDTH) x1 = LCDWIDTH;
    if (y1 > LCDHEIGHT) y1 = LCDHEIGHT;
    if (x0 >= x1 || y0 >= y1)
        return;
#ifdef TARGET_FILL_RECT
    // The same rows and cursor home in assembly.
    TARGET_FILL_RECT(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                     static_cast<int32_t>(y1 - y0), c);
#else
    for (int64_t row = y0; row < y1; ++row)
        fillRun(static_cast<int32_t>(x0), static_cast<int32_t>(row), static_cast<int32_t>(x1 - x0), c);
    homeCursor();
#endif
}

int32_t Direct::textHeight() const { return font_[1] + lineSpacing; }

// Text is drawn every frame, a few hundred runs, so it runs where code is
// fastest (RAM on the device), like the scene's loops.
TARGET_HOT_CODE int32_t Direct::drawGlyph(uint8_t code) {
    const int first = font_[2];
    const int count = font_[3];
    if (code < first || code >= first + count)
        return -1;
    const uint8_t* g = font_ + TIC80::HEADER_BYTES + (code - first) * TIC80::GLYPH_BYTES;
    const int32_t gx = cursorX.toInt();
    const int32_t gy = cursorY.toInt();
    const int height = font_[1];
    // Only the cell's columns count: bit 7 is the leftmost.
    const uint32_t cellBits = (0xFF00u >> font_[0]) & 0xFFu;
    const int32_t colour = textColor;
#ifdef TARGET_GLYPH_ROWS
    // The same row loop in assembly, its runs drawn without a call.
    TARGET_GLYPH_ROWS(g + 1, height, gx, gy, cellBits, colour);
#else
    for (int row = 0; row < height; ++row) {
        const int32_t y = gy + row;
        if (y < 0 || y >= LCDHEIGHT)
            continue;
        // The row's bits from the top of a word, so each step is a shift and a
        // sign test, and the scan ends with the last lit pixel.
        uint32_t bits = static_cast<uint32_t>(g[1 + row] & cellBits) << 24;
        int32_t x = gx;
        while (bits) {
            while (!(bits & 0x80000000u)) {
                bits <<= 1;
                ++x;
            }
            const int32_t start = x;
            while (bits & 0x80000000u) {
                bits <<= 1;
                ++x;
            }
            // Pixels off the screen are dropped.
            const int32_t x0 = start < 0 ? 0 : start;
            const int32_t x1 = x > LCDWIDTH ? LCDWIDTH : x;
            if (x0 < x1)
                fillRun(x0, y, x1 - x0, colour);
        }
    }
#endif
    return g[0];
}

// In RAM on the device too: it runs for every character of every frame's texts.
TARGET_HOT_CODE void Direct::print(const char* s) {
    bool drew = false;
    for (; *s; ++s) {
        const uint8_t code = static_cast<uint8_t>(*s);
        if (code == '\n') {
            cursorX = SFixed(marginLeft);
            cursorY = cursorY + SFixed(textHeight());
            continue;
        }
        if (cursorY.toInt() >= LCDHEIGHT)
            continue;
        const int32_t advance = drawGlyph(code);
        if (advance < 0)
            continue;
        drew = true;
        cursorX = cursorX + SFixed(advance + charSpacing);
        if (cursorX.toInt() >= LCDWIDTH) {
            cursorX = SFixed(marginLeft);
            cursorY = cursorY + SFixed(textHeight());
        }
    }
    if (drew)
        homeCursor();
}

void Direct::println(const char* s) {
    print(s);
    cursorX = SFixed(marginLeft);
    cursorY = cursorY + SFixed(textHeight());
}
