/*
 * Models the flash controller's registers: a write is checked before it is stored, and the access
 * time it leaves is given out as clocks per access.
 */
#include "fwemu/flash_control.h"

#include "panel/state_stream.h"

namespace fwemu {
namespace {

constexpr uint32_t FLASHCFG = 0x010;
const RegisterFile::Reg FLASH_REGS[] = {
    {FLASHCFG, 0x00000002},  // 3 clocks per access
};

}  // namespace

FlashControl::FlashControl() : regs_(FLASH_REGS) {}

const char* FlashControl::read(uint32_t off, uint64_t, uint32_t& v) {
    return regs_.read(off, v);
}

const char* FlashControl::write(uint32_t off, uint32_t v, uint64_t) {
    if (!regs_.has(off))
        return NO_REGISTER;
    // Refused before the store, so the old access time stays.
    if (off == FLASHCFG && (v & 3) == 3)
        return "FLASHCFG access time 3 (bits 1:0) is reserved";
    regs_.at(off) = v;
    return nullptr;
}

// The field holds the clocks less one: the reset value 2 gives 3.
uint32_t FlashControl::accessClocks() const { return (regs_.get(FLASHCFG) & 3) + 1; }

// Reads through a copy because read() is not const.
const char* FlashControl::peek(uint32_t off, uint64_t now, uint32_t& v) const {
    FlashControl copy = *this;
    return copy.read(off, now, v);
}

void FlashControl::saveState(StateWriter& w) const { regs_.saveState(w); }
void FlashControl::loadState(StateReader& r) { regs_.loadState(r); }

}  // namespace fwemu
