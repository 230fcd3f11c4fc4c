// The engine's direct-drawing screen: everything goes straight to the LCD bus,
// there is no frame buffer.
#pragma once

#include <stdint.h>

#include "arith/sfixed.h"
#include "engine/screen.h"

class ScreenMode {
public:
    int32_t width() const { return LCDWIDTH; }
    int32_t height() const { return LCDHEIGHT; }
};

class Direct : public ScreenMode {
public:
    explicit Direct(const uint8_t* font);

    // Every pixel := c: select the pixel register, put c on the bus, then one
    // WR pulse per pixel; the cursor ends where it started.
    void clear(int32_t c);
    // The part of the rectangle on the screen, one run per row.
    void fillRect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t c);

    void setTextPosition(SFixed x, SFixed y) {
        cursorX = x;
        cursorY = y;
    }
    void setTextColor(int32_t c) { textColor = c; }
    int32_t textHeight() const;

    void print(const char* s);
    void println(const char* s);

    SFixed cursorX;
    SFixed cursorY;
    int32_t textColor = 1;
    int32_t marginLeft = 0;
    int32_t lineSpacing = 1;
    int32_t charSpacing = 1;

private:
    // Draws one glyph's lit pixels at the cursor; returns its advance.
    int32_t drawGlyph(uint8_t code);
    const uint8_t* font_;
};
