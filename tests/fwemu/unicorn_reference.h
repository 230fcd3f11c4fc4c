// The CPU library's Cortex-M0 as the reference our own core is checked
// against, one instruction at a time: flash and RAM where the chip has them
// and nothing else mapped, so that an access to a peripheral stops it (the
// reference has none of the chip's peripheral models). Tests only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <unicorn/unicorn.h>

namespace fwemu {
class Emulator;
}

namespace reference {

// What the two cores are compared on.
struct CoreState {
    uint32_t r[16] = {};  // r13 the stack pointer in use, r15 the PC of the next instruction
    uint32_t apsr = 0;    // N Z C V in bits 31-28
    uint32_t primask = 0, control = 0, msp = 0, psp = 0;

    // The names and values that differ from `other`, "" when none do.
    std::string differences(const CoreState& other) const;
    // Every register, for a message.
    std::string describe() const;
};

// Our core's state, and setting it (flags, PRIMASK, CONTROL and both stack
// pointers as well as r0-r15).
CoreState stateOf(const fwemu::Emulator& e);
void setState(fwemu::Emulator& e, const CoreState& s);

class UnicornM0 {
public:
    // `scratchScs`: the system control space (0xE000E000, 4 KB) mapped as
    // plain memory, so that a store to SysTick or the ICSR runs on the
    // reference without effect instead of stopping it.
    explicit UnicornM0(bool scratchScs = false);
    ~UnicornM0();
    UnicornM0(const UnicornM0&) = delete;
    UnicornM0& operator=(const UnicornM0&) = delete;

    // "" once the engine is ready, else why it is not.
    const std::string& error() const { return error_; }

    // Flash, RAM or the scratch space; false outside them. A write drops
    // what the library translated of those bytes, so code written runs as
    // written.
    bool write(uint32_t address, const void* data, uint32_t size);
    bool read(uint32_t address, void* out, uint32_t size) const;

    void setState(const CoreState& s);
    CoreState state() const;

    // Runs the one instruction at the PC: UC_ERR_OK, or why the library
    // did not (an unmapped access, an invalid instruction, ...).
    uc_err step();

    // Runs up to `count` instructions from the PC in one go, which the
    // library translates once (stepping translates the rest of a block at
    // every step): `after` receives the state after each instruction that
    // completed and, when `windows` is not null, `size` bytes from
    // `address` then go to windows + i * size.
    struct Window {
        uint32_t address, size;
        uint8_t* windows;
    };
    uc_err run(uint64_t count, std::vector<CoreState>& after, Window window = {0, 0, nullptr});

private:
    static void onInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    void capture();

    uc_engine* uc_ = nullptr;
    std::string error_;
    // While run() records.
    std::vector<CoreState>* after_ = nullptr;
    Window window_ = {0, 0, nullptr};
    uint64_t calls_ = 0, count_ = 0;
};

}  // namespace reference
