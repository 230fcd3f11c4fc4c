/*
 * Puts the registers to their reset values, and saves them as a count followed by pairs of offset
 * and value, in ascending order of offset because the map is sorted.
 */
#include "fwemu/register_file.h"

#include "panel/state_stream.h"

namespace fwemu {

void RegisterFile::reset() {
    values_.clear();
    for (size_t i = 0; i < count_; ++i)
        values_[regs_[i].offset] = regs_[i].resetValue;
}

void RegisterFile::saveState(StateWriter& w) const {
    w.put<uint32_t>(static_cast<uint32_t>(values_.size()));
    for (const auto& [offset, value] : values_) {
        w.put(offset);
        w.put(value);
    }
}

// The offsets in the stream are compared, not taken over, so a restore changes values but never
// adds or removes a register.
void RegisterFile::loadState(StateReader& r) {
    if (r.get<uint32_t>() != values_.size()) {
        r.fail("a register block of another size");
        return;
    }
    for (auto& [offset, value] : values_) {
        if (r.get<uint32_t>() != offset)
            r.fail("a register block of other registers");
        r.get(value);
    }
}

}  // namespace fwemu
