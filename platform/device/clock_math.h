// The engine clock's arithmetic on the device, apart from its registers, so
// the desktop tests run the same code against a modelled SysTick.
//
// SysTick counts down from RELOAD to 0 at the 48 MHz core clock. Reaching 0
// raises its interrupt, which adds TICK_MS to the tick count; the next count
// reloads RELOAD. clockMillis() is the boot time plus the tick count plus the
// part of the running period that has elapsed.
#pragma once

#include <stdint.h>

namespace devclock {

constexpr uint32_t CORE_HZ = 48000000;
constexpr uint32_t RELOAD = 4799999;  // 4,800,000 counts per period: 100 ms
constexpr uint32_t TICK_MS = 100;
static_assert(static_cast<uint64_t>(RELOAD + 1) * 1000 == static_cast<uint64_t>(CORE_HZ) * TICK_MS);

// On a slower core clock the counter runs 2^shift times slower: its reload is
// a 2^shift-th of RELOAD's period, and each of its counts stands for 2^shift
// counts at 48 MHz, so the arithmetic below stays that of 48 MHz.
constexpr uint32_t reloadFor(uint32_t shift) { return ((RELOAD + 1) >> shift) - 1; }
constexpr uint32_t counterAt48MHz(uint32_t cvr, uint32_t shift) { return cvr << shift; }
constexpr uint32_t SHIFT_12MHZ = 2;  // 48 MHz / 12 MHz = 2^2
static_assert(static_cast<uint64_t>(reloadFor(SHIFT_12MHZ) + 1) * 1000 == 12000000ull * TICK_MS);

// Milliseconds in `elapsed` counts of the running period: elapsed / 48000
// without a divide, as ((elapsed >> 9) * 699) >> 16 (699 / 2^25 is 1 / 48004.5).
// It is 99 at most within one period, so the tick that follows is never less.
constexpr uint32_t partialMillis(uint32_t elapsed) { return ((elapsed >> 9) * 699u) >> 16; }

// Counts into the running period for the counter value cvr. The count that
// reaches 0 is the one that raises the interrupt, so 0 is the first count of
// the next period; cvr >= 1 is RELOAD + 1 - cvr counts into the period.
constexpr uint32_t elapsedCounts(uint32_t cvr) { return cvr == 0 ? 0 : RELOAD + 1 - cvr; }

// One reading, in this order: the tick count, the counter, COUNTFLAG (the
// counter reached 0 since CSR was last read; the interrupt handler reads CSR
// too, so it clears the flag when it adds a period), the counter again, the
// tick count again.
struct Reading {
    uint64_t ticksBefore;
    uint32_t counterBefore;
    bool countFlag;
    uint32_t counterAfter;
    uint64_t ticksAfter;
};

// A period that ended while the interrupt could not run (interrupts masked,
// or a caller in another handler): reading CSR cleared its flag, so the next
// reading must still count it until the handler has added it.
struct PendingPeriod {
    uint64_t ticks = 0;
    bool seen = false;
};

// The milliseconds since start-up of one reading, or false when the interrupt
// added a period during the reading, which is then to be taken again.
inline bool resolve(const Reading& r, PendingPeriod& pending, uint64_t& millis) {
    if (r.ticksBefore != r.ticksAfter)
        return false;
    bool periodPending = pending.seen && pending.ticks == r.ticksBefore;
    uint32_t counter = r.counterBefore;
    if (r.countFlag) {
        // The counter reached 0 before CSR was read and the handler has not
        // added that period: the second counter value lies in the new period
        // (the first may lie before the wrap).
        periodPending = true;
        pending.ticks = r.ticksBefore;
        pending.seen = true;
        counter = r.counterAfter;
    }
    // Without the flag, a wrap between CSR and the second counter read leaves
    // the first value in the old period, whose ticks are the ones read.
    millis = r.ticksBefore + (periodPending ? TICK_MS : 0) + partialMillis(elapsedCounts(counter));
    return true;
}

// Reads the clock through hw (ticks(), counter(), countFlag()) until one
// reading is consistent; bootTime is added to it.
template <class Hardware>
int64_t readMillis(Hardware& hw, int64_t bootTime, PendingPeriod& pending) {
    for (;;) {
        Reading r;
        r.ticksBefore = hw.ticks();
        r.counterBefore = hw.counter();
        r.countFlag = hw.countFlag();
        r.counterAfter = hw.counter();
        r.ticksAfter = hw.ticks();
        uint64_t millis;
        if (resolve(r, pending, millis))
            return static_cast<int64_t>(static_cast<uint64_t>(bootTime) + millis);
    }
}

}  // namespace devclock
