// The order of the start-up from reset to the program's entry, and the loops
// that lay out RAM. Kept apart from the registers so the desktop tests run it.
#pragma once

#include <stdint.h>

namespace boot {

// Written over the unused stack at start-up, so the deepest use can be read
// back later (by a debugger or an emulator) as the lowest word that changed.
constexpr uint32_t STACK_PAINT = 0xA5A5A5A5u;

// The words [dst, dstEnd) from src: .data and .ramfunc from their flash copy.
inline void copyWords(uint32_t* dst, uint32_t* dstEnd, const uint32_t* src) {
    while (dst < dstEnd)
        *dst++ = *src++;
}

// The words [dst, end) := value: .bss to zero, the free stack to STACK_PAINT.
inline void fillWords(uint32_t* dst, uint32_t* end, uint32_t value) {
    while (dst < end)
        *dst++ = value;
}

using Constructor = void (*)();

// The static constructors of .init_array, in link order: the engine's objects
// come before the demo's, whose Main::screen is among them.
inline void runConstructors(const Constructor* begin, const Constructor* end) {
    for (; begin < end; ++begin)
        (*begin)();
}

// Steps: clocks(), loadRam(), peripherals(), constructors(), entry().
template <class Steps>
void start(Steps& s) {
    // 48 MHz first (or the 12 MHz internal oscillator if the PLL does not
    // lock), so all that follows runs at full speed; it uses no variable.
    s.clocks();
    // .ramfunc and .data copied, .bss zeroed: before anything reads a variable.
    s.loadRam();
    // Clock tick, pins, LCD, serial port and pin interrupts, ready before any
    // constructor or the entry could use them.
    s.peripherals();
    s.constructors();
    s.entry();
}

}  // namespace boot
