/*
 * Models the pin configuration block as plain storage. A table of offsets and reset values is
 * built once, and each access goes to the register file laid over it. A write moves no pin here;
 * the value is only kept to be read back.
 */
#include "fwemu/iocon.h"

#include <vector>

#include "panel/state_stream.h"

namespace fwemu {
namespace {

// IOCON: PIO0_0-23, PIO1_0-31, PIO2_0, PIO2_1, PIO2_2-23.
std::vector<RegisterFile::Reg> ioconRegs() {
    std::vector<RegisterFile::Reg> r;
    for (uint32_t n = 0; n < 24; ++n)
        r.push_back({4 * n, 0x90});
    for (uint32_t n = 0; n < 32; ++n)
        r.push_back({0x60 + 4 * n, 0x90});
    r.push_back({0xF0, 0x90});
    r.push_back({0xF4, 0x90});
    // n = 2 lands on 0xFC and n = 23 on 0x150. 0xF8 is left out, so an access there answers
    // NO_REGISTER.
    for (uint32_t n = 2; n < 24; ++n)
        r.push_back({0xF4 + 4 * n, 0x90});
    return r;
}
// RegisterFile keeps a pointer to these rows and reads them again at each reset, so the vector
// must stay alive and unchanged.
const std::vector<RegisterFile::Reg> IOCON_REGS = ioconRegs();

}  // namespace

Iocon::Iocon() : regs_(IOCON_REGS.data(), IOCON_REGS.size()) {}

const char* Iocon::read(uint32_t off, uint64_t, uint32_t& v) {
    return regs_.read(off, v);
}

const char* Iocon::write(uint32_t off, uint32_t v, uint64_t) {
    return regs_.write(off, v);
}

const char* Iocon::peek(uint32_t off, uint64_t now, uint32_t& v) const {
    Iocon copy = *this;
    return copy.read(off, now, v);
}

void Iocon::saveState(StateWriter& w) const { regs_.saveState(w); }
void Iocon::loadState(StateReader& r) { regs_.loadState(r); }

}  // namespace fwemu
