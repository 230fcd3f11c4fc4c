// The write strobe the panel's controller is driven with, in core clock
// cycles: the rule every routine that pulses WR keeps, and the one the
// emulated chip holds the firmware to.
//
// The controller latches the word on the bus at WR's rising edge. Its data
// sheet's write-cycle minimums are not known here (controllers of its family
// are rated in the tens of nanoseconds for each of WR low and WR high), so
// the default rule is the tightest the firmware's schedules allow: WR low for
// at least 2 cycles, then WR high for at least 2 before it falls again, so at
// least 4 cycles a write (41.7 ns, 41.7 ns and 83 ns at 48 MHz). CD and the
// data lines are stored at least one cycle before WR falls and left alone
// until it rises.
//
// With the GPIO block on the single-cycle I/O port a store takes effect in
// its own cycle, so one instruction between two WR stores makes 2 cycles.
//
// The firmware build can widen the strobe: GLOBE_LCD_STROBE_CYCLES (2 to 8)
// holds WR low and high at least that many cycles in every bus routine. An
// image built wider than 2 carries a mark in its flash (below) that says so,
// and the emulator holds it to its own width; an image with no mark is held
// to the default, so the default image is the same, byte for byte, as one
// built before the setting existed.
#pragma once

#include <stdint.h>

#ifndef GLOBE_LCD_STROBE_CYCLES
#define GLOBE_LCD_STROBE_CYCLES 2
#endif
#if GLOBE_LCD_STROBE_CYCLES < 2 || GLOBE_LCD_STROBE_CYCLES > 8
#error "GLOBE_LCD_STROBE_CYCLES is from 2 to 8"
#endif

struct StrobeRule {
    uint32_t wrLowCycles;   // from WR's falling edge to its rising edge
    uint32_t wrHighCycles;  // from a rising edge to the next falling edge
};

// The rule of an image without a mark: today's firmware.
constexpr uint32_t DEFAULT_STROBE_CYCLES = 2;
constexpr uint32_t MIN_STROBE_CYCLES = 2, MAX_STROBE_CYCLES = 8;

// The rule this build keeps (the firmware's routines are scheduled for it).
constexpr StrobeRule STROBE_RULE = {GLOBE_LCD_STROBE_CYCLES, GLOBE_LCD_STROBE_CYCLES};

// CD and the data lines: stored this many cycles or more before WR falls.
constexpr uint32_t STROBE_SETUP_CYCLES = 1;

// The mark of a wider strobe: four words on a word boundary in flash, the
// first three these, the fourth the width in its low half and the width's
// complement in its high half (so that a stray match of the three is not
// taken for a width). The image step keeps it (globe-demo.ld); it is found
// by its bytes, so a raw flash image without symbols carries it too.
constexpr uint32_t STROBE_MARK_WORDS = 4;
constexpr uint32_t STROBE_MARK[3] = {0x424F4C47u, 0x434C2D45u, 0x52572D44u};  // "GLOBE-LCD-WR"
constexpr uint32_t strobeMarkValue(uint32_t cycles) { return cycles | (~cycles << 16); }

// The width an image's flash bytes mark (little-endian words from `flash`),
// or DEFAULT_STROBE_CYCLES when there is no valid mark. The first mark wins.
inline uint32_t markedStrobeCycles(const uint8_t* flash, uint32_t size) {
    auto word = [flash](uint32_t at) {
        return static_cast<uint32_t>(flash[at]) | static_cast<uint32_t>(flash[at + 1]) << 8 |
               static_cast<uint32_t>(flash[at + 2]) << 16 | static_cast<uint32_t>(flash[at + 3]) << 24;
    };
    for (uint32_t at = 0; size >= 4 * STROBE_MARK_WORDS && at <= size - 4 * STROBE_MARK_WORDS; at += 4) {
        if (word(at) != STROBE_MARK[0] || word(at + 4) != STROBE_MARK[1] || word(at + 8) != STROBE_MARK[2])
            continue;
        const uint32_t v = word(at + 12), cycles = v & 0xFFFF;
        if (v == strobeMarkValue(cycles) && cycles >= MIN_STROBE_CYCLES && cycles <= MAX_STROBE_CYCLES)
            return cycles;
    }
    return DEFAULT_STROBE_CYCLES;
}
