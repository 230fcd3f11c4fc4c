// A block of Thumb code decoded once into a list of operations: the block
// model's fast case, for a state whose every register and flag is known at
// the block's start. The firmware's blocks run hundreds of thousands of
// times a second, and decoding each instruction every time was most of the
// model's time.
//
// Instructions the model leaves to the core (a return, an exception, MSR)
// are marked as such in the run, as runThumb() marks them; MRS loses the
// value it reads, and the run then fails.
#pragma once

#include <stdint.h>

#include <vector>

#include "chip_map.h"
#include "gpio.h"
#include "thumb_eval.h"

namespace fwemu {

struct ThumbOp {
    uint8_t kind;
    uint8_t d, n, m;
    uint32_t imm;
};

struct ThumbProgram {
    std::vector<ThumbOp> ops;
    uint32_t end = 0;  // the address after the block: the next PC when no branch is taken
};

// What loads read: the flash (the whole of it) and RAM from `dataBase` on
// directly, the rest of RAM through `other`.
struct ThumbMemoryView {
    const uint8_t* flash = nullptr;
    const uint8_t* data = nullptr;
    uint32_t dataBase = 0;
    ThumbMemory* other = nullptr;
};

// Whether the emulator can do a store itself: to the RAM it serves (from
// `dataBase` on) or to a register of the GPIO block.
inline bool plainStore(uint32_t a, unsigned size, uint32_t dataBase) {
    if (chip::inRam(a))
        return a >= dataBase && a + size <= chip::RAM_END;
    return a - chip::GPIO_BASE < chip::GPIO_SIZE && Gpio::writable(a - chip::GPIO_BASE);
}

void compileThumb(const uint8_t* code, uint32_t address, uint32_t size, ThumbProgram& program);

// Runs the program from `state`, which it leaves as the block leaves the
// core, as runThumb() would for a state all known: false when a value could
// not be known or the stores overflowed the run (the state and the run are
// then of no use, and runThumb() tells what is known).
bool runThumbProgram(const ThumbProgram& program, ThumbState& state, const ThumbMemoryView& memory, ThumbRun& run);

}  // namespace fwemu
