// The real-time clock.
#pragma once

#include <stdint.h>

#include "fwemu/peripheral.h"
#include "fwemu/register_file.h"

namespace fwemu {

// COUNT counts seconds of emulated time from the machine's power-on (0 at
// the start, so runs are repeatable); a system reset does not stop it.
class RealTimeClock : public Peripheral {
public:
    RealTimeClock();
    void reset(uint64_t) override {}  // in its own power domain: the chip's reset leaves it running
    const char* read(uint32_t offset, uint64_t now, uint32_t& value) override;
    const char* write(uint32_t offset, uint32_t value, uint64_t now) override;
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const override;
    void saveState(StateWriter& w) const override;
    void loadState(StateReader& r) override;

private:
    RegisterFile regs_;
    int64_t countOffset_ = 0;  // COUNT - seconds since power-on
};

}  // namespace fwemu
