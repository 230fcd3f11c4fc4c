/*
 * Paints the status band over the bottom six rows: scene label on the left, milliseconds since
 * lastTime on the right.
 */
#include "app/main_state.h"
#include "engine/clock.h"
#include "engine/text.h"

namespace {

constexpr int32_t BAND_HEIGHT = 6;
constexpr int32_t RIGHT_TEXT_OFFSET = 32;

}  // namespace

void Main::drawStatusLine(const char* sceneName) {
    const int32_t top = screen.height() - BAND_HEIGHT;
    // Glyphs draw only their lit pixels, so the old text must be erased first.
    screen.fillRect(0, top, screen.width(), BAND_HEIGHT, 0);
    screen.setTextPosition(SFixed(0), SFixed(top));
    // Steps the colour once a call; the unsigned sum keeps the wrap defined.
    screen.textColor = static_cast<int32_t>(static_cast<uint32_t>(screen.textColor) + 1u);

    Text<48> first;
    first += "Scene ";
    first.appendInt(scene);
    first += ": ";
    first += sceneName;
    screen.println(first.c_str());

    // println left the cursor on the next line, so both coordinates are set again.
    screen.setTextPosition(SFixed(screen.width() - RIGHT_TEXT_OFFSET), SFixed(top));
    const int64_t now = clockMillis();
    // The low 32 bits of the 64-bit difference, shown unsigned.
    const uint32_t elapsed = static_cast<uint32_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(lastTime));
    Text<16> second;
    second.appendUnsigned(elapsed);
    second += " ms ";
    screen.println(second.c_str());
}
