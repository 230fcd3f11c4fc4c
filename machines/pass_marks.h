// What marks an image's passes: the entries of a function (the demo's own
// pass function, or one the user names), or slices of the device's time for
// an image that has no such function.
#pragma once

#include <stdint.h>

#include <string>

#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"

namespace machines {

// A sixtieth of a second at the chip's clock: 800000 cycles.
constexpr uint64_t DEFAULT_SLICE_CYCLES = fwemu::chip::CPU_HZ / 60;
// The longest slice --slice-ms takes: a minute of device time.
constexpr uint64_t MAX_SLICE_CYCLES = fwemu::chip::CPU_HZ * 60;

struct PassMarks {
    // Empty: the demo's pass function when the image has it, else slices.
    // "none": slices. Any other name: that function (by its name in the
    // file, or as C++ shows it: Game::pass), which the image must have.
    std::string symbol;
    uint64_t sliceCycles = DEFAULT_SLICE_CYCLES;
};

// The demo's pass function (Game::pass), by its name in the file.
extern const char* const DEMO_PASS_SYMBOL;

// --slice-ms's value: milliseconds as a whole number, a decimal (16.5) or a
// fraction (1000/60), which must come to a whole number of cycles from 1 to
// MAX_SLICE_CYCLES. An empty string when it does, else why not.
std::string sliceCyclesOf(const std::string& text, uint64_t& cycles);

// Sets emulation.passAddress, or emulation.sliceCycles for slices. False with
// one error line when a named function is not in the image.
bool markPasses(const fwemu::ElfImage& image, const PassMarks& marks, fwemu::EmulatorConfig& emulation,
                std::string& error);

}  // namespace machines
