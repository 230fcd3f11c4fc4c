// The LCD bus on the device: GPIO lines worked by single register stores.
//
// CD is P0.2, WR P1.12, RD P1.24, RES P1.0, and D0-D15 are P2.3-P2.18. The data
// lines are written through port 2's masked pin register, whose MASK (set once
// at start-up) lets only pins 3-18 change, so the word on the bus is the low
// 16 bits of the value and higher colour bits never reach the panel. The GPIO
// block sits on the core's single-cycle I/O port: each store below is one
// instruction, and the single writes are inlined, so none costs a call.
//
// The strobe keeps panel/strobe_rule.h's rule wherever the code runs: a store
// takes effect in its own cycle, and every WR store here is one instruction
// or more after the one before it (WR low and high 2 cycles or more; flash
// wait states only lengthen them), with CD and the word stored before WR falls.
// A build with GLOBE_LCD_STROBE_CYCLES above 2 adds no-ops while WR is low
// and after it rises, so that each level lasts that many cycles or more; at 2
// the code is exactly the default's.
#pragma once

#include <stdint.h>

#include "panel/strobe_rule.h"
#include "platform/device/registers.h"

static_assert(STROBE_RULE.wrLowCycles == GLOBE_LCD_STROBE_CYCLES && STROBE_RULE.wrHighCycles == GLOBE_LCD_STROBE_CYCLES,
              "the bus routines below are padded for the build's strobe width");

// GLOBE_LCD_STROBE_PAD(n): n no-ops in an asm string (none for n <= 0).
#define GLOBE_LCD_STROBE_TEXT_(n) #n
#define GLOBE_LCD_STROBE_TEXT(n) GLOBE_LCD_STROBE_TEXT_(n)
#define GLOBE_LCD_STROBE_PAD(n) \
    ".if (" GLOBE_LCD_STROBE_TEXT(n) ") > 0\n\t.rept " GLOBE_LCD_STROBE_TEXT(n) "\n\tnop\n\t.endr\n\t.endif\n\t"

// CD high, the word on the bus, n WR pulses of 4 cycles (lcd_runs.S, in RAM).
extern "C" void lcd_repeat_data(uint32_t word, uint32_t n);

namespace lcd {
namespace bus {

constexpr uint32_t CD = 1u << 2;    // port 0: low = register number, high = data
constexpr uint32_t WR = 1u << 12;   // port 1: the controller latches on the rising edge
constexpr uint32_t RD = 1u << 24;   // port 1: kept high, the bus is write-only
constexpr uint32_t RES = 1u << 0;   // port 1: controller reset, active low
constexpr uint32_t DATA_SHIFT = 3;  // D0 is P2.3
constexpr uint32_t DATA_MASK = ~(0xFFFFu << DATA_SHIFT);

inline volatile uint32_t& set0() { return reg::at(reg::gpio::set(0)); }
inline volatile uint32_t& clr0() { return reg::at(reg::gpio::clr(0)); }
inline volatile uint32_t& set1() { return reg::at(reg::gpio::set(1)); }
inline volatile uint32_t& clr1() { return reg::at(reg::gpio::clr(1)); }
inline volatile uint32_t& data() { return reg::at(reg::gpio::mpin(2)); }

// WR low for one instruction more than the store itself, then high. Before
// the next WR low come at least the next write's CD and word stores.
inline void strobe() {
    clr1() = WR;
#if GLOBE_LCD_STROBE_CYCLES == 2
    __asm volatile("nop" ::: "memory");
    set1() = WR;
#else
    // The WR-low store's cycle and S - 1 no-ops; after the rising edge S - 3
    // no-ops, and the next write's CD and word stores come before WR falls.
    __asm volatile(GLOBE_LCD_STROBE_PAD(GLOBE_LCD_STROBE_CYCLES - 1) ::: "memory");
    set1() = WR;
    __asm volatile(GLOBE_LCD_STROBE_PAD(GLOBE_LCD_STROBE_CYCLES - 3) ::: "memory");
#endif
}

}  // namespace bus

// CD low, the register number on the bus, one WR pulse.
inline void selectRegister(uint16_t reg) {
    bus::clr0() = bus::CD;
    bus::data() = static_cast<uint32_t>(reg) << bus::DATA_SHIFT;
    bus::strobe();
}

// CD high, the word on the bus, one WR pulse.
inline void writeData(uint16_t word) {
    bus::set0() = bus::CD;
    bus::data() = static_cast<uint32_t>(word) << bus::DATA_SHIFT;
    bus::strobe();
}

// One word of a run: the word already shifted in `w` goes on the bus, WR goes
// low, and while it is low the next word is fetched and shifted; WR high then
// latches the word on the bus. The fetch fills the WR-low time that would
// otherwise be a no-op, so a word costs six cycles from RAM: three
// single-cycle I/O stores, a two-cycle load and a shift (WR low 4, high 2).
// The device's scene streams its rows in assembly instead (scene_row.S), so
// only the portable streamRow uses this.
#if GLOBE_LCD_STROBE_CYCLES == 2
#define GLOBE_LCD_RUN_WORD(offset)            \
    "str  %[w], [%[data]]\n\t"                 \
    "str  %[wr], [%[low]]\n\t"                 \
    "ldr  %[w], [%[p], #" #offset "]\n\t"      \
    "lsls %[w], %[w], #3\n\t"                  \
    "str  %[wr], [%[high]]\n\t"
#else
// WR low: the store, the load (2) and the shift, then no-ops up to S; WR
// high: the rising edge, S - 2 no-ops and the next word's store.
#define GLOBE_LCD_RUN_WORD(offset)            \
    "str  %[w], [%[data]]\n\t"                 \
    "str  %[wr], [%[low]]\n\t"                 \
    "ldr  %[w], [%[p], #" #offset "]\n\t"      \
    "lsls %[w], %[w], #3\n\t"                  \
    GLOBE_LCD_STROBE_PAD(GLOBE_LCD_STROBE_CYCLES - 4) \
    "str  %[wr], [%[high]]\n\t"                \
    GLOBE_LCD_STROBE_PAD(GLOBE_LCD_STROBE_CYCLES - 2)
#endif

#define GLOBE_LCD_RUN_24 \
    GLOBE_LCD_RUN_WORD(4) \
    GLOBE_LCD_RUN_WORD(8) \
    GLOBE_LCD_RUN_WORD(12) \
    GLOBE_LCD_RUN_WORD(16) \
    GLOBE_LCD_RUN_WORD(20) \
    GLOBE_LCD_RUN_WORD(24) \
    GLOBE_LCD_RUN_WORD(28) \
    GLOBE_LCD_RUN_WORD(32) \
    GLOBE_LCD_RUN_WORD(36) \
    GLOBE_LCD_RUN_WORD(40) \
    GLOBE_LCD_RUN_WORD(44) \
    GLOBE_LCD_RUN_WORD(48) \
    GLOBE_LCD_RUN_WORD(52) \
    GLOBE_LCD_RUN_WORD(56) \
    GLOBE_LCD_RUN_WORD(60) \
    GLOBE_LCD_RUN_WORD(64) \
    GLOBE_LCD_RUN_WORD(68) \
    GLOBE_LCD_RUN_WORD(72) \
    GLOBE_LCD_RUN_WORD(76) \
    GLOBE_LCD_RUN_WORD(80) \
    GLOBE_LCD_RUN_WORD(84) \
    GLOBE_LCD_RUN_WORD(88) \
    GLOBE_LCD_RUN_WORD(92) \
    GLOBE_LCD_RUN_WORD(96)

// n data writes of the low 16 bits of words[0..n-1]. CD is set once for the
// whole run; the mask drops the bits above 15, so each word is shifted as it
// is, without masking it first.
// Always inlined: called from RAM code, it must not become a function in flash.
__attribute__((always_inline)) inline void writeRun(const int32_t* words, int32_t n) {
    volatile uint32_t* const data = &bus::data();
    volatile uint32_t* const low = &bus::clr1();
    volatile uint32_t* const high = &bus::set1();
    const uint32_t wr = bus::WR;
    bus::set0() = bus::CD;
    if (n <= 0)
        return;
    uint32_t w = static_cast<uint32_t>(words[0]) << bus::DATA_SHIFT;
    int32_t rest = n - 1;  // words after the one in w
    // 24 words a step keeps the loop's own cost under a cycle in five words.
    for (; rest >= 24; rest -= 24, words += 24) {
        __asm volatile(GLOBE_LCD_RUN_24
                       : [w] "+l"(w)
                       : [data] "l"(data), [low] "l"(low), [high] "l"(high), [wr] "l"(wr), [p] "l"(words)
                       : "memory", "cc");
    }
    for (; rest > 0; --rest, ++words) {
        __asm volatile(GLOBE_LCD_RUN_WORD(4)
                       : [w] "+l"(w)
                       : [data] "l"(data), [low] "l"(low), [high] "l"(high), [wr] "l"(wr), [p] "l"(words)
                       : "memory", "cc");
    }
    // The last word: nothing is left to fetch, so a no-op keeps WR low.
    __asm volatile(
        "str %[w], [%[data]]\n\t"
        "str %[wr], [%[low]]\n\t"
#if GLOBE_LCD_STROBE_CYCLES == 2
        "nop\n\t"
        "str %[wr], [%[high]]\n\t"
#else
        GLOBE_LCD_STROBE_PAD(GLOBE_LCD_STROBE_CYCLES - 1)
        "str %[wr], [%[high]]\n\t"
        GLOBE_LCD_STROBE_PAD(GLOBE_LCD_STROBE_CYCLES - 2)
#endif
        :
        : [w] "l"(w), [data] "l"(data), [low] "l"(low), [high] "l"(high), [wr] "l"(wr)
        : "memory");
}
#undef GLOBE_LCD_RUN_24
#undef GLOBE_LCD_RUN_WORD

// CD high, the word on the bus once, then n WR pulses: the controller stores
// the word again at each rising edge. The pulses run from RAM, 4 cycles each
// (WR low 2, high 2), since from flash every two instructions would wait for
// a fetch: a screen's clear takes 3.3 ms.
inline void repeatData(uint16_t word, uint32_t n) { lcd_repeat_data(word, n); }

}  // namespace lcd
