// --itrace: the firmware's instructions as it ran them, one line each: the
// cycle count, the PC, the function and offset from the image's symbols,
// and the instruction as capstone disassembles it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"

namespace machines {

struct TracedPass {
    uint64_t number;  // from 1
    size_t first;     // its first instruction in the trace
};

std::string formatInstructionTrace(const fwemu::ElfImage& image, fwemu::Emulator& emulator,
                                   const std::vector<fwemu::Emulator::TracedInstruction>& trace,
                                   const std::vector<TracedPass>& passes);

// The demangled name of a symbol ("Main::update()"); the name itself when
// it is not a mangled one.
std::string demangle(const std::string& name);

}  // namespace machines
