// USART0, the serial port.
#pragma once

#include <stdint.h>

#include <functional>

#include "fwemu/peripheral.h"
#include "fwemu/register_file.h"

namespace fwemu {

// 16550-style: transmitted bytes go to `sink` at once; the
// transmitter is always empty, nothing is ever received.
class Usart : public Peripheral {
public:
    explicit Usart(std::function<void(uint8_t)> sink);
    void reset(uint64_t) override {
        regs_.reset();
        dll_ = 1;
        dlm_ = 0;
    }
    const char* read(uint32_t offset, uint64_t now, uint32_t& value) override;
    const char* write(uint32_t offset, uint32_t value, uint64_t now) override;
    // What read() would return, or why it cannot be had without an effect:
    // on the chip, reading RBR takes a received byte, IIR clears the
    // transmitter's interrupt and LSR its error bits.
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const override;
    // The divisor latch (DLM:DLL) and the fractional divider (FDR), which
    // set the baud rate.
    uint32_t divisor() const { return dlm_ << 8 | dll_; }
    uint32_t fractionalDivider() const { return regs_.get(0x28); }
    void saveState(StateWriter& w) const override;
    void loadState(StateReader& r) override;

private:
    bool dlab() { return regs_.at(0x0C) & 0x80; }
    std::function<void(uint8_t)> sink_;
    RegisterFile regs_;
    uint32_t dll_ = 1, dlm_ = 0;
};

}  // namespace fwemu
