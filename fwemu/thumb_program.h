// A block of Thumb code decoded once into a list of operations, for the
// block model's fast case: every register and flag known at the block's
// start. Running it gives exactly what runThumbKnown() gives for the same
// code and state, without decoding each instruction again every time the
// block runs (the firmware's blocks run hundreds of thousands of times a
// second, and decoding was most of the model's time).
//
// Only blocks whose every instruction the model knows are decoded: one that
// the model leaves to the core (a return, an exception, MRS or MSR) has no
// program, and runThumbKnown() stays its model.
#pragma once

#include <stdint.h>

#include <vector>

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

// False when the block holds an instruction the model leaves to the core.
bool compileThumb(const uint8_t* code, uint32_t address, uint32_t size, ThumbProgram& program);

// As runThumbKnown() for the program's block: false when a value could not
// be known or the stores overflowed the run (the state and the run are then
// of no use).
bool runThumbProgram(const ThumbProgram& program, ThumbState& state, const ThumbMemoryView& memory, ThumbRun& run);

}  // namespace fwemu
