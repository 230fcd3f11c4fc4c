// The core's system control space: SysTick, the NVIC and the system control
// block (vector table offset, priorities, the reset request).
//
// Time is the emulator's cycle count. A pending exception preempts what
// runs when its priority is higher (a lower value) than the execution
// priority the core works out; of those pending, the highest priority
// first, then the lowest exception number.
#pragma once

#include <stdint.h>

class StateReader;
class StateWriter;

namespace fwemu {

constexpr int EXC_HARDFAULT = 3;
constexpr int EXC_SVCALL = 11;
constexpr int EXC_PENDSV = 14;
constexpr int EXC_SYSTICK = 15;
constexpr int EXC_IRQ0 = 16;
constexpr int IRQ_COUNT = 32;

// The exceptions the core has, bit n for exception n: HardFault, SVCall,
// PendSV, SysTick and the chip's 32 interrupts (NMI is never raised).
constexpr uint64_t EXCEPTION_SET = (uint64_t{1} << EXC_HARDFAULT) | (uint64_t{1} << EXC_SVCALL) |
                                   (uint64_t{1} << EXC_PENDSV) | (uint64_t{1} << EXC_SYSTICK) |
                                   (((uint64_t{1} << IRQ_COUNT) - 1) << EXC_IRQ0);
// True for 0 (no exception: Thread mode) and for each exception the core has.
constexpr bool isExceptionNumber(uint32_t n) { return n == 0 || (n < 64 && (EXCEPTION_SET >> n) & 1); }

class SystemControl {
public:
    SystemControl() = default;
    void reset(uint64_t now);

    // `offset` from 0xE000E000.
    const char* read(uint32_t offset, uint64_t now, uint32_t& value);
    const char* write(uint32_t offset, uint32_t value, uint64_t now);
    // What read() would return, changing nothing: CSR's COUNTFLAG stays set.
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const;

    // SysTick: the cycle at which the counter next reaches 0 (UINT64_MAX
    // while it is stopped), and that moment coming: COUNTFLAG, the
    // interrupt if enabled, the next period.
    uint64_t nextZero() const { return enabled_ ? zeroAt_ : UINT64_MAX; }
    void reachZero();
    // Every zero up to `now` at once (false when none is due): the chip is
    // as after the last of them, however many periods lie in between.
    bool reachZerosUpTo(uint64_t now);

    void pendIrqs(uint32_t mask) {
        noteNewlyPending(mask & ~pending_);
        pending_ |= mask;
    }
    void pendSvc() {
        noteNewlyPending(!svcPending_);
        svcPending_ = true;
    }
    // A fault, or an SVC that SVCall could not take, escalated to HardFault.
    void pendHardFault() { hardFaultPending_ = true; }
    // An exception became pending with SCR.SEVONPEND set since the last
    // call: a wake-up event for WFE (the core sets its event register).
    bool takeEvent() {
        const bool e = event_;
        event_ = false;
        return e;
    }

    // The pending exception of highest priority that preempts code running
    // at `executionPriority` (4: Thread mode, nothing masked), or 0.
    int takeable(int executionPriority) const;
    // The exception's priority: 0-3 as configured, -1 for HardFault.
    int priority(int exc) const;
    // It is entered (no longer pending) / it returned; `current` is the
    // exception number the core then runs in (0: Thread mode).
    void activate(int exc);
    void deactivate(int exc, int current);
    bool isActive(int exc) const { return exc > 0 && exc < 64 && (active_ >> exc) & 1; }
    uint64_t activeSet() const { return active_; }

    uint32_t vectorTable() const { return vtor_; }
    // SysTick's interrupt would be pended by the counter's next zero.
    bool tickInterrupts() const { return tickint_; }
    bool resetRequested() const { return resetRequested_; }

    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    uint32_t currentValue(uint64_t now) const;
    void noteNewlyPending(bool any) {
        if (any && (scr_ & SCR_SEVONPEND))
            event_ = true;
    }
    static constexpr uint32_t SCR_SEVONPEND = 1u << 4;
    static constexpr uint32_t SCR_SLEEPONEXIT = 1u << 1;
    static constexpr uint32_t SCR_SLEEPDEEP = 1u << 2;

    // SysTick
    bool enabled_ = false, tickint_ = false, countFlag_ = false;
    uint32_t csrSource_ = 0;
    uint32_t reload_ = 0;
    uint32_t stoppedValue_ = 0;
    uint64_t zeroAt_ = 0;
    uint64_t zeroShownAt_ = UINT64_MAX;  // the counter reads 0 in this cycle (a zero, or a clear)
    bool sysTickPending_ = false, svcPending_ = false;
    bool pendSvPending_ = false;  // set and cleared through ICSR
    bool hardFaultPending_ = false;
    bool event_ = false;  // see takeEvent()
    // NVIC
    uint32_t enabledIrqs_ = 0, pending_ = 0;
    uint32_t ipr_[IRQ_COUNT / 4] = {};  // four priorities a register
    // SCB
    uint32_t vtor_ = 0, scr_ = 0, shpr2_ = 0, shpr3_ = 0;
    uint64_t active_ = 0;  // bit n: exception n is active
    int current_ = 0;
    bool resetRequested_ = false;
};

}  // namespace fwemu
