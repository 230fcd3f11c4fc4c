/*
 * Derives the seconds count from the cycle count instead of ticking, so the clock needs no work
 * between accesses. The model stores only how far COUNT is from the whole seconds elapsed. CTRL,
 * MATCH and WAKE are plain storage here and trigger nothing.
 */
#include "fwemu/real_time_clock.h"

#include "fwemu/chip_map.h"
#include "panel/state_stream.h"

namespace fwemu {
namespace {

constexpr uint32_t RTC_COUNT = 0x08;
const RegisterFile::Reg RTC_REGS[] = {
    {0x00, 0x00000000},  // CTRL
    {0x04, 0x00000000},  // MATCH
    {0x0C, 0x00000000},  // WAKE
};

}  // namespace

RealTimeClock::RealTimeClock() : regs_(RTC_REGS) {}

const char* RealTimeClock::read(uint32_t off, uint64_t now, uint32_t& v) {
    if (off == RTC_COUNT) {
        v = static_cast<uint32_t>(static_cast<int64_t>(now / chip::CPU_HZ) + countOffset_);
        return nullptr;
    }
    return regs_.read(off, v);
}

const char* RealTimeClock::write(uint32_t off, uint32_t v, uint64_t now) {
    if (off == RTC_COUNT) {
        // Writing 100 at second 5 stores 95, so a read at second 8 gives 103. Setting COUNT below
        // the elapsed seconds makes the difference negative, hence the signed arithmetic.
        countOffset_ = static_cast<int64_t>(v) - static_cast<int64_t>(now / chip::CPU_HZ);
        return nullptr;
    }
    return regs_.write(off, v);
}

// read() is not const, so it runs on a copy and this model stays as it was.
const char* RealTimeClock::peek(uint32_t off, uint64_t now, uint32_t& v) const {
    RealTimeClock copy = *this;
    return copy.read(off, now, v);
}

void RealTimeClock::saveState(StateWriter& w) const {
    regs_.saveState(w);
    w.put(countOffset_);
}

void RealTimeClock::loadState(StateReader& r) {
    regs_.loadState(r);
    r.get(countOffset_);
}

}  // namespace fwemu
