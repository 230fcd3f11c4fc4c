// The chip's APB peripherals that the firmware sets up: clocks and power
// (SYSCON), pin functions (IOCON), flash timing, the real-time clock and the
// serial port. Registers without an effect here keep what is written; reads
// of registers these models lack stop the run.
//
// Reset values the firmware might read back before writing are our best
// reading of the chip's documentation; they live in the tables below.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>

class StateReader;
class StateWriter;

namespace fwemu {

class PinInterrupts;

// A block of plain registers: offset -> value, with their reset values.
class RegisterFile {
public:
    struct Reg {
        uint32_t offset;
        uint32_t resetValue;
    };
    RegisterFile(const Reg* regs, size_t count) : regs_(regs), count_(count) { reset(); }
    template <size_t N>
    explicit RegisterFile(const Reg (&regs)[N]) : RegisterFile(regs, N) {}
    void reset();
    bool has(uint32_t offset) const { return values_.count(offset) != 0; }
    uint32_t& at(uint32_t offset) { return values_.at(offset); }
    uint32_t get(uint32_t offset) const { return values_.at(offset); }
    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    const Reg* regs_;
    size_t count_;
    std::map<uint32_t, uint32_t> values_;
};

// Clocks and power. Strict where the chip is: PDRUNCFG's reserved bits read
// as at reset and must be written in the documented form; the system PLL
// locks only when powered up with a valid setting made while it was powered
// down; a clock source changes only on its update-enable register's 0 -> 1
// write; the main clock may move to the PLL only once it has locked.
class Syscon {
public:
    // For tests: what a chip might do that the firmware must not rely on.
    struct Options {
        bool reservedBitsReadZero = false;  // PDRUNCFG's reserved bits read back as 0
        bool pllNeverLocks = false;         // a board whose PLL does not lock
    };
    static constexpr uint32_t IRC_HZ = 12000000;

    explicit Syscon(PinInterrupts& pint) : pint_(&pint), regs_(regs()) { reset(); }
    void reset();
    // `now` is the cycle count, in cycles of the running core clock.
    const char* read(uint32_t offset, uint64_t now, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value, uint64_t now);
    // What read() would return, changing nothing (for the debugger).
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const;

    // The core clock: the main clock over SYSAHBCLKDIV.
    uint64_t coreHz() const { return mainHz_ / regs_.get(SYSAHBCLKDIV_OFFSET); }
    // The core's and USART0's dividers of the main clock (0: USART0's clock off).
    uint32_t coreDivider() const { return regs_.get(SYSAHBCLKDIV_OFFSET); }
    uint32_t usartDivider() const { return regs_.get(0x098); }
    bool pllLocked(uint64_t now) const;

    Options options;

    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    static constexpr uint32_t SYSAHBCLKDIV_OFFSET = 0x078;
    static RegisterFile regs();
    bool pllPowered() const;
    bool pllDrivesMainClock() const { return mainSource_ == 3; }
    uint64_t pllOutHz() const;
    const char* failure(const char* format, uint32_t value);
    const char* writePowerConfig(uint32_t value, uint64_t now);
    const char* switchMainClock(uint64_t now);

    PinInterrupts* pint_;
    RegisterFile regs_;
    uint32_t mainSource_ = 0;           // the main clock latched by MAINCLKUEN
    uint64_t mainHz_ = IRC_HZ;
    bool pllSetWhilePowered_ = false;   // SYSPLLCTRL written while the PLL ran
    uint64_t pllLockAt_ = UINT64_MAX;   // the cycle it locks at; UINT64_MAX: never
    std::string failure_;
};

class Iocon {
public:
    Iocon();
    void reset() { regs_.reset(); }
    const char* read(uint32_t offset, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value);
    const char* peek(uint32_t offset, uint32_t& value) const;
    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    RegisterFile regs_;
};

class FlashControl {
public:
    FlashControl();
    void reset() { regs_.reset(); }
    const char* read(uint32_t offset, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value);
    const char* peek(uint32_t offset, uint32_t& value) const;
    // System clocks per flash access (FLASHCFG bits 1:0, plus 1).
    uint32_t accessClocks() const;
    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    RegisterFile regs_;
};

// COUNT counts seconds of emulated time from the machine's power-on (0 at
// the start, so runs are repeatable); a system reset does not stop it.
class RealTimeClock {
public:
    RealTimeClock();
    void reset() {}  // in its own power domain: the chip's reset leaves it running
    const char* read(uint32_t offset, uint64_t now, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value, uint64_t now);
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const;
    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    RegisterFile regs_;
    int64_t countOffset_ = 0;  // COUNT - seconds since power-on
};

// 16550-style: transmitted bytes go to `sink` at once; the
// transmitter is always empty, nothing is ever received.
class Usart {
public:
    explicit Usart(std::function<void(uint8_t)> sink);
    void reset() {
        regs_.reset();
        dll_ = 1;
        dlm_ = 0;
    }
    const char* read(uint32_t offset, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value);
    // What read() would return, or why it cannot be had without an effect:
    // on the chip, reading RBR takes a received byte, IIR clears the
    // transmitter's interrupt and LSR its error bits.
    const char* peek(uint32_t offset, uint32_t& value) const;
    // The divisor latch (DLM:DLL) and the fractional divider (FDR), which
    // set the baud rate.
    uint32_t divisor() const { return dlm_ << 8 | dll_; }
    uint32_t fractionalDivider() const { return regs_.get(0x28); }
    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    bool dlab() { return regs_.at(0x0C) & 0x80; }
    std::function<void(uint8_t)> sink_;
    RegisterFile regs_;
    uint32_t dll_ = 1, dlm_ = 0;
};

}  // namespace fwemu
