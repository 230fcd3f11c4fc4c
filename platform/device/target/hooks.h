// The engine loop's hooks on the device: nothing runs between passes.
#pragma once

#include <stdint.h>

// Marks the per-pixel loops: they run from RAM. At 48 MHz every flash access
// takes 3 clocks (two wait states, no accelerator), so a loop fetched from
// flash would spend most of its time waiting for its own instructions; RAM
// answers in one clock. The start-up copies the .ramfunc section from flash to
// RAM with .data. RAM is 256 MB away from flash, beyond the reach of BL, so
// calls to these functions load the address and use BLX (long_call); noinline
// keeps them from being copied back into their callers in flash.
#define TARGET_HOT_CODE __attribute__((section(".ramfunc"), noinline, long_call))

// The scene's rows in hand-scheduled assembly (scene_row.S): each row
// computed into the row buffer, then streamed with its addressing, the same
// bus writes as the portable renderRow and streamRow.
extern "C" void scene_draw_rows(int32_t* line, const uint16_t* picture, uint32_t su, uint32_t sv, uint32_t sdu,
                                uint32_t sdv);
#define TARGET_SCENE_ROWS scene_draw_rows

// The status band's runs of one colour in assembly (lcd_runs.S): the same bus
// writes as the portable fillRun and the row loop of Direct::drawGlyph.
extern "C" void lcd_fill_run(int32_t x, int32_t y, int32_t n, int32_t c);
extern "C" void lcd_glyph_rows(const uint8_t* rows, int32_t height, int32_t gx, int32_t gy, uint32_t cellBits,
                               int32_t colour);
#define TARGET_FILL_RUN lcd_fill_run
#define TARGET_GLYPH_ROWS lcd_glyph_rows

namespace target {

inline void endOfPass() {}

inline int32_t startFrame() { return 0; }

}  // namespace target
