// IOCON: the pins' functions, kept as written.
#pragma once

#include <stdint.h>

#include "fwemu/peripheral.h"
#include "fwemu/register_file.h"

namespace fwemu {

// Passes each access on to one RegisterFile; the cycle count plays no part in what is read or
// kept. A reset puts each register back to its reset value, 0x90.
class Iocon : public Peripheral {
public:
    Iocon();
    void reset(uint64_t) override { regs_.reset(); }
    const char* read(uint32_t offset, uint64_t now, uint32_t& value) override;
    const char* write(uint32_t offset, uint32_t value, uint64_t now) override;
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const override;
    void saveState(StateWriter& w) const override;
    void loadState(StateReader& r) override;

private:
    RegisterFile regs_;
};

}  // namespace fwemu
