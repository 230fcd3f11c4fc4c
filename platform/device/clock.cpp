// The engine clock on the device: SysTick periods of 100 ms plus the running
// part of the period, from the RTC's seconds at start-up.
#include "platform/device/board.h"
#include "platform/device/clock_math.h"
#include "platform/device/registers.h"
#include "engine/clock.h"

namespace {

// Milliseconds added by the SysTick handler; 64 bits, so the reader retries
// when the handler runs between its two halves.
volatile uint64_t tickMillis = 0;
int64_t bootTime = 0;
devclock::PendingPeriod pendingPeriod;
uint32_t counterShift = 0;  // devclock::SHIFT_12MHZ when the core runs on the IRC

struct SysTickRegisters {
    uint64_t ticks() { return tickMillis; }
    uint32_t counter() { return devclock::counterAt48MHz(reg::at(reg::systick::CVR), counterShift); }
    bool countFlag() { return (reg::at(reg::systick::CSR) & reg::systick::COUNTFLAG) != 0; }
};

}  // namespace

// Reading CSR clears COUNTFLAG: the flag then tells a reader of the clock
// that a period has ended which this handler has not added yet.
extern "C" void SysTick_Handler() {
    const uint32_t csr = reg::at(reg::systick::CSR);
    (void)csr;
    tickMillis = tickMillis + devclock::TICK_MS;
}

int64_t clockMillis() {
    SysTickRegisters hw;
    return devclock::readMillis(hw, bootTime, pendingPeriod);
}

namespace board {

void startClock(uint32_t coreHz) {
    namespace st = reg::systick;
    counterShift = coreHz == PLL_HZ ? 0 : devclock::SHIFT_12MHZ;
    bootTime = static_cast<int64_t>(reg::at(reg::rtc::COUNT)) * 1000;
    reg::at(st::RVR) = devclock::reloadFor(counterShift);
    reg::at(st::CVR) = 0;  // clears the counter and COUNTFLAG; the first count loads RELOAD
    reg::at(st::CSR) = st::CLKSOURCE_CPU | st::TICKINT | st::ENABLE;
}

void waitMillis(uint32_t ms) {
    const int64_t end = clockMillis() + ms + 1;
    while (clockMillis() < end) {
    }
}

}  // namespace board
