// The demo's one game state: the rotating, zooming Earth and its status band.
#pragma once

#include <stdint.h>

#include "arith/sfixed.h"
#include "engine/direct.h"
#include "engine/runtime.h"
#include "engine/state.h"

class Main : public State {
public:
    ~Main() override {}
    void init() override;
    void update() override;

    // General helpers; hsl calls mod and abs through the virtual table, so a
    // derived class that replaces them changes hsl's colours.
    virtual SFixed abs(SFixed x);
    virtual SFixed mod(SFixed a, SFixed b);
    virtual SFixed mid(SFixed a, SFixed b, SFixed c);
    virtual int32_t mid(int32_t a, int32_t b, int32_t c);
    virtual int32_t hsl(SFixed h, SFixed s, SFixed l);
    virtual void dorun(IntArray* array, int32_t count, int32_t first, int32_t last, int32_t value);

    // Scene 0: paints all 176 rows straight to the LCD; returns its name.
    const char* drawRotationScene(int32_t cx, int32_t cy);

    int32_t frame = 0;
    int64_t lastTime = 0;
    int32_t scene = 0;
    IntArray* lineBuffer = nullptr;

    static Direct screen;

private:
    // The bottom band: scene number and name, then the last frame's time.
    void drawStatusLine(const char* sceneName);
};

