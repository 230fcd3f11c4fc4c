/*
 * Runs the demo: init prepares the screen and the row buffer the scene needs, then each update
 * polls the buttons, draws the scene and status band, and advances the frame.
 */
#include "app/main_state.h"

#include "engine/screen.h"
#include "engine/button.h"
#include "engine/clock.h"
#include "engine/tic80_font.h"

// Made by dynamic initialisation, after the engine's constant-initialised
// statics (its buttons among them).
Direct Main::screen(TIC80::font());

void Main::init() {
    screen.clear(0);
    lineBuffer = IntArray::make(LCDWIDTH);
}

void Main::update() {
    const int32_t cx = screen.width() / 2;
    const int32_t cy = screen.height() / 2;
    const char* sceneName = "noname";
    if (Button::A.justPressed()) {
        screen.clear(0);
        frame = 0;
    }
    if (Button::B.justPressed()) {
        screen.clear(0);
        scene = 0;
    }
    if (scene == 0)
        sceneName = drawRotationScene(cx, cy);
    drawStatusLine(sceneName);
    frame = static_cast<int32_t>(static_cast<uint32_t>(frame) + 1u);
    // Taken after drawing, so the next status line measures from the end of this update.
    lastTime = clockMillis();
}
