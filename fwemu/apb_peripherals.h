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

private:
    const Reg* regs_;
    size_t count_;
    std::map<uint32_t, uint32_t> values_;
};

class Syscon {
public:
    explicit Syscon(PinInterrupts& pint) : pint_(&pint), regs_(regs()) {}
    void reset() { regs_.reset(); }
    const char* read(uint32_t offset, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value);

private:
    static RegisterFile regs();
    PinInterrupts* pint_;
    RegisterFile regs_;
};

class Iocon {
public:
    Iocon();
    void reset() { regs_.reset(); }
    const char* read(uint32_t offset, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value);

private:
    RegisterFile regs_;
};

class FlashControl {
public:
    FlashControl();
    void reset() { regs_.reset(); }
    const char* read(uint32_t offset, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value);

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

private:
    RegisterFile regs_;
    int64_t countOffset_ = 0;  // COUNT - seconds since power-on
};

// 16550-style: transmitted bytes go to `sink` at once (unless muted); the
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
    void mute(bool m) { muted_ = m; }

private:
    bool dlab() { return regs_.at(0x0C) & 0x80; }
    std::function<void(uint8_t)> sink_;
    RegisterFile regs_;
    uint32_t dll_ = 1, dlm_ = 0;
    bool muted_ = false;
};

}  // namespace fwemu
