// The loops the device runs in hand-scheduled assembly. Each macro names the
// routine that replaces the portable loop of the same bus writes; a target
// that defines none runs the portable code.
#pragma once

#include <stdint.h>

#include "panel/strobe_rule.h"

// The routines below hold WR low and high GLOBE_LCD_STROBE_CYCLES cycles
// where they pulse fastest (lcd_bus.inc pads their schedules for it).
static_assert(STROBE_RULE.wrLowCycles == GLOBE_LCD_STROBE_CYCLES && STROBE_RULE.wrHighCycles == GLOBE_LCD_STROBE_CYCLES,
              "lcd_runs.S and scene_row.S are scheduled for the build's strobe width");

// The scene's rows in hand-scheduled assembly (scene_row.S): each row
// computed into the row buffer, then streamed with its addressing, the same
// bus writes as the portable renderRow and streamRow.
extern "C" void scene_draw_rows(int32_t* line, const uint16_t* picture, uint32_t su, uint32_t sv, uint32_t sdu,
                                uint32_t sdv);
#define TARGET_SCENE_ROWS scene_draw_rows

// The status band's rectangle and the text's runs of one colour in assembly
// (lcd_runs.S): the same bus writes as the portable row loop of
// Direct::fillRect with its cursor home, and the row loop of
// Direct::drawGlyph.
extern "C" void lcd_fill_rect(int32_t x, int32_t y, int32_t n, int32_t rows, int32_t c);
extern "C" void lcd_glyph_rows(const uint8_t* rows, int32_t height, int32_t gx, int32_t gy, uint32_t cellBits,
                               int32_t colour);
#define TARGET_FILL_RECT lcd_fill_rect
#define TARGET_GLYPH_ROWS lcd_glyph_rows
