// --itrace: the firmware's instructions as it ran them, one line each,
// written to the output as the run goes: the cycle count, the PC, the
// function and offset from the image's symbols, and the instruction as
// capstone disassembles it, in tab-separated columns under a header line.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <unordered_map>

#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"

namespace machines {

class InstructionTraceWriter : public fwemu::InstructionSink {
public:
    // Writes the header line to `out`.
    InstructionTraceWriter(const fwemu::ElfImage& image, const fwemu::Emulator& emulator, FILE* out);
    ~InstructionTraceWriter() override;
    InstructionTraceWriter(const InstructionTraceWriter&) = delete;
    InstructionTraceWriter& operator=(const InstructionTraceWriter&) = delete;

    // A "# pass N" line before the pass's instructions.
    void pass(uint64_t number);
    void traced(uint64_t cycle, uint32_t pc) override;

private:
    const std::string& describe(uint32_t pc);

    const fwemu::ElfImage& image_;
    const fwemu::Emulator& emulator_;
    FILE* out_;
    size_t cs_ = 0;  // capstone's handle (a csh), where the build has capstone
    bool disassembler_ = false;
    // Each address is disassembled and named once, and again when the code
    // there changed (RAM); loops run it again and again. Bounded by the
    // code's size.
    struct Described {
        uint8_t code[4];
        std::string text;
    };
    std::unordered_map<uint32_t, Described> text_;
};

// The demangled name of a symbol ("Main::update()"); the name itself when
// it is not a mangled one.
std::string demangle(const std::string& name);

}  // namespace machines
