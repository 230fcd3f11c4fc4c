#include "app/main_state.h"
#include "arith/trig.h"
#include "assets/land16.h"
#include "engine/screen.h"
#include "engine/lcd.h"

#include <target/assembly.h>
#include <target/code_placement.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "picture pixels are read as native 16-bit words, low byte first");

namespace {

// Picture point (64.5, 64.5), raw: the one kept at the screen's centre.
constexpr int32_t PIVOT_RAW = 16512;

// One screen row: pixel x samples the picture at (u + x * du, v + x * dv).
// Only bits 8 to 15 of u and v matter (the integer parts modulo 256), so both
// are carried shifted left by 16: the column and the row are then simply the
// top bytes, and no mask is needed. Unsigned arithmetic keeps the wrap
// defined, and its top byte equals that of the signed sum. Per pixel: two
// additions, two shifts and a shift-add for the address, one 16-bit read and
// one store; the loop is unrolled so the store can be a multiple store.
// A target may supply the whole row loop, this and streamRow, in assembly
// (TARGET_SCENE_ROWS); it takes the shifted values.
[[maybe_unused]] TARGET_HOT_CODE void renderRow(int32_t* __restrict line, const uint16_t* __restrict picture,
                                                uint32_t u, uint32_t v, uint32_t du, uint32_t dv) {
    uint32_t su = u << 16, sv = v << 16;
    const uint32_t sdu = du << 16, sdv = dv << 16;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(picture);
    static_assert(LCDWIDTH % 4 == 0, "the row loop takes four pixels a step");
    for (int32_t x = 0; x < LCDWIDTH; x += 4) {
#pragma GCC unroll 4
        for (int32_t k = 0; k < 4; ++k) {
            const uint32_t offset = ((sv >> 24) << 9) + ((su >> 24) << 1);
            line[x + k] = *reinterpret_cast<const uint16_t*>(base + offset);
            su += sdu;
            sv += sdv;
        }
    }
}

// x 0, y the row, the row's pixel words, then the cursor back to (0, 0).
[[maybe_unused]] TARGET_HOT_CODE void streamRow(const int32_t* line, int32_t y) {
    lcd::setRegister(lcd::REG_CURSOR_X, 0);
    lcd::setRegister(lcd::REG_CURSOR_Y, static_cast<uint16_t>(y));
    lcd::selectRegister(lcd::REG_PIXELS);
    lcd::writeRun(line, LCDWIDTH);
    lcd::setRegister(lcd::REG_CURSOR_X, 0);
    lcd::setRegister(lcd::REG_CURSOR_Y, 0);
}

}  // namespace

const char* Main::drawRotationScene(int32_t cx, int32_t cy) {
    const SFixed angle = SFixed(frame) / SFixed::fromRaw(5120);
    const SFixed halfAngle = angle / SFixed::fromRaw(512);
    const SFixed scale = SFixed::fromRaw(512) + cos(halfAngle) * SFixed::fromRaw(460);
    const SFixed cosStep = cos(angle) * scale;
    const SFixed sinStep = sin(angle) * scale;

    if (!lineBuffer) {
        runtime::reportNullPointer();
        return "RGB16 Rotation";
    }

    const uint32_t dc = static_cast<uint32_t>(cosStep.raw());
    const uint32_t ds = static_cast<uint32_t>(sinStep.raw());
    const uint32_t ucx = static_cast<uint32_t>(cx);
    const uint32_t ucy = static_cast<uint32_t>(cy);
    uint32_t rowU = PIVOT_RAW - ucx * dc + ucy * ds;
    uint32_t rowV = PIVOT_RAW - ucx * ds - ucy * dc;

    const uint16_t* picture = reinterpret_cast<const uint16_t*>(land16::bin());
    int32_t* line = lineBuffer->data();
#ifdef TARGET_SCENE_ROWS
    TARGET_SCENE_ROWS(line, picture, rowU << 16, rowV << 16, dc << 16, ds << 16);
#else
    for (int32_t y = 0; y < LCDHEIGHT; ++y) {
        renderRow(line, picture, rowU, rowV, dc, ds);
        streamRow(line, y);
        rowU -= ds;
        rowV += dc;
    }
#endif
    return "RGB16 Rotation";
}
