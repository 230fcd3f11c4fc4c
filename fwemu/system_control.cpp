#include "fwemu/system_control.h"

namespace fwemu {
namespace {

constexpr uint32_t SYST_CSR = 0x010, SYST_RVR = 0x014, SYST_CVR = 0x018;
constexpr uint32_t NVIC_ISER = 0x100, NVIC_ICER = 0x180, NVIC_ISPR = 0x200, NVIC_ICPR = 0x280;
constexpr uint32_t NVIC_IPR0 = 0x400, NVIC_IPR7 = 0x41C;
constexpr uint32_t CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14, SHPR2 = 0xD1C,
                   SHPR3 = 0xD20;

constexpr uint32_t CSR_ENABLE = 1u << 0, CSR_TICKINT = 1u << 1, CSR_CLKSOURCE = 1u << 2, CSR_COUNTFLAG = 1u << 16;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26, ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSVSET = 1u << 28,
                   ICSR_PENDSVCLR = 1u << 27, ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t AIRCR_KEY = 0x05FA0000, AIRCR_SYSRESETREQ = 1u << 2;

constexpr uint32_t CPUID_CORTEX_M0PLUS = 0x410CC601;
constexpr uint32_t CCR_VALUE = 0x00000208;  // STKALIGN, UNALIGN_TRP: fixed on this core

const char* const NO_REGISTER = "no model for this system control register";

}  // namespace

void SystemControl::reset(uint64_t now) {
    *this = SystemControl{};
    zeroAt_ = now;
}

// The emulator has brought every zero up to `now` in (zeroAt_ > now): the
// counter reads zeroAt_ - now, except in the cycle it showed 0 before
// loading the reload value, and while a reload of 0 holds it at 0.
uint32_t SystemControl::currentValue(uint64_t now) const {
    if (!enabled_)
        return stoppedValue_;
    if (now >= zeroAt_ || now == zeroShownAt_ || zeroAt_ == UINT64_MAX)
        return 0;
    return static_cast<uint32_t>(zeroAt_ - now);
}

void SystemControl::reachZero() {
    countFlag_ = true;
    zeroShownAt_ = zeroAt_;
    if (tickint_) {
        noteNewlyPending(!sysTickPending_);
        sysTickPending_ = true;
    }
    // At 0 the counter loads the reload value on the next cycle; a reload
    // of 0 leaves it stopped at 0, where it sets COUNTFLAG no more and pends
    // nothing (the count down to that 0 did, once).
    if (reload_ == 0)
        zeroAt_ = UINT64_MAX;
    else
        zeroAt_ += uint64_t{reload_} + 1;
}

bool SystemControl::reachZerosUpTo(uint64_t now) {
    if (nextZero() > now)
        return false;
    // A zero leaves the same flags each time, so only the last one counts:
    // the periods before it are skipped in one step.
    if (reload_ != 0) {
        const uint64_t period = uint64_t{reload_} + 1;
        zeroAt_ += (now - zeroAt_) / period * period;
    }
    reachZero();
    return true;
}

// 0 to 3, the lower the more urgent, with HardFault's -1 ahead of them all. Each priority is the
// top two bits of its byte: IRQ 5 has bits 14-15 of ipr_[1]. Any exception not tested for by name
// must be an IRQ, or the index falls outside ipr_.
int SystemControl::priority(int exc) const {
    if (exc == EXC_HARDFAULT)
        return -1;
    if (exc == EXC_SVCALL)
        return static_cast<int>(shpr2_ >> 30);
    if (exc == EXC_SYSTICK)
        return static_cast<int>(shpr3_ >> 30);
    if (exc == EXC_PENDSV)
        return static_cast<int>((shpr3_ >> 22) & 3);
    const int irq = exc - EXC_IRQ0;
    return static_cast<int>((ipr_[irq / 4] >> (8 * (irq % 4) + 6)) & 3);
}

int SystemControl::takeable(int executionPriority) const {
    if (hardFaultPending_)
        return executionPriority > -1 ? EXC_HARDFAULT : 0;
    int best = 0;
    auto consider = [&](int exc) {
        if (priority(exc) < executionPriority && (!best || priority(exc) < priority(best)))
            best = exc;
    };
    if (svcPending_)
        consider(EXC_SVCALL);
    if (pendSvPending_)
        consider(EXC_PENDSV);
    if (sysTickPending_)
        consider(EXC_SYSTICK);
    uint32_t irqs = pending_ & enabledIrqs_;
    while (irqs) {
        const int exc = EXC_IRQ0 + __builtin_ctz(irqs);
        irqs &= irqs - 1;
        consider(exc);
    }
    return best;
}

void SystemControl::activate(int exc) {
    if (exc == EXC_HARDFAULT)
        hardFaultPending_ = false;
    else if (exc == EXC_SYSTICK)
        sysTickPending_ = false;
    else if (exc == EXC_SVCALL)
        svcPending_ = false;
    else if (exc == EXC_PENDSV)
        pendSvPending_ = false;
    else if (exc >= EXC_IRQ0)
        pending_ &= ~(1u << (exc - EXC_IRQ0));
    active_ |= uint64_t{1} << exc;
    current_ = exc;
}

// The caller names the exception to resume, as active_ does not record the order of nesting.
void SystemControl::deactivate(int exc, int current) {
    active_ &= ~(uint64_t{1} << exc);
    current_ = current;
}

const char* SystemControl::read(uint32_t off, uint64_t now, uint32_t& v) {
    if (off >= NVIC_IPR0 && off <= NVIC_IPR7 && !(off & 3)) {
        v = ipr_[(off - NVIC_IPR0) / 4];
        return nullptr;
    }
    switch (off) {
    case SYST_CSR:
        v = (enabled_ ? CSR_ENABLE : 0) | (tickint_ ? CSR_TICKINT : 0) | csrSource_ | (countFlag_ ? CSR_COUNTFLAG : 0);
        countFlag_ = false;  // cleared by reading
        return nullptr;
    case SYST_RVR:
        v = reload_;
        return nullptr;
    case SYST_CVR:
        v = currentValue(now);
        return nullptr;
    case NVIC_ISER:
    case NVIC_ICER:
        v = enabledIrqs_;
        return nullptr;
    case NVIC_ISPR:
    case NVIC_ICPR:
        v = pending_;
        return nullptr;
    case CPUID:
        v = CPUID_CORTEX_M0PLUS;
        return nullptr;
    case ICSR:
        // 4 is below the lowest priority, 3, so the pending field shows the best enabled request
        // even when the running handler keeps it waiting.
        v = static_cast<uint32_t>(current_) | (sysTickPending_ ? ICSR_PENDSTSET : 0) |
            (pendSvPending_ ? ICSR_PENDSVSET : 0) | (static_cast<uint32_t>(takeable(4)) << 12);
        return nullptr;
    case VTOR:
        v = vtor_;
        return nullptr;
    case AIRCR:
        v = 0xFA050000;
        return nullptr;
    case SCR:
        v = scr_;
        return nullptr;
    case CCR:
        v = CCR_VALUE;
        return nullptr;
    case SHPR2:
        v = shpr2_;
        return nullptr;
    case SHPR3:
        v = shpr3_;
        return nullptr;
    default:
        return NO_REGISTER;
    }
}

const char* SystemControl::write(uint32_t off, uint32_t v, uint64_t now) {
    if (off >= NVIC_IPR0 && off <= NVIC_IPR7 && !(off & 3)) {
        ipr_[(off - NVIC_IPR0) / 4] = v & 0xC0C0C0C0;
        return nullptr;
    }
    switch (off) {
    case SYST_CSR: {
        const bool enable = v & CSR_ENABLE;
        if (enable && !(v & CSR_CLKSOURCE))
            return "SysTick on the reference clock has no model (CSR CLKSOURCE 0)";
        if (enable && !enabled_) {
            // From 0 the counter first loads the reload value, a cycle later
            // (a reload of 0: it stays at 0, and never reaches a zero).
            zeroAt_ = stoppedValue_ ? now + stoppedValue_ : reload_ ? now + 1 + reload_ : UINT64_MAX;
        } else if (!enable && enabled_) {
            stoppedValue_ = currentValue(now);
        }
        enabled_ = enable;
        tickint_ = v & CSR_TICKINT;
        csrSource_ = v & CSR_CLKSOURCE;
        return nullptr;
    }
    case SYST_RVR:
        reload_ = v & 0x00FFFFFF;  // used at the next reload
        // A counter held at 0 by a reload of 0 reloads on the next cycle.
        if (enabled_ && zeroAt_ == UINT64_MAX && reload_)
            zeroAt_ = now + 1 + reload_;
        return nullptr;
    case SYST_CVR:
        // Any write clears the counter and COUNTFLAG.
        countFlag_ = false;
        stoppedValue_ = 0;
        zeroShownAt_ = now;
        if (enabled_)
            zeroAt_ = reload_ ? now + 1 + reload_ : UINT64_MAX;
        return nullptr;
    case NVIC_ISER:
        enabledIrqs_ |= v;
        return nullptr;
    case NVIC_ICER:
        enabledIrqs_ &= ~v;
        return nullptr;
    case NVIC_ISPR:
        pendIrqs(v);
        return nullptr;
    case NVIC_ICPR:
        pending_ &= ~v;
        return nullptr;
    case ICSR:
        if (v & ICSR_NMIPENDSET)
            return "NMI has no model (ICSR)";
        if (v & ICSR_PENDSVSET) {
            noteNewlyPending(!pendSvPending_);
            pendSvPending_ = true;
        }
        if (v & ICSR_PENDSVCLR)
            pendSvPending_ = false;
        if (v & ICSR_PENDSTSET) {
            noteNewlyPending(!sysTickPending_);
            sysTickPending_ = true;
        }
        if (v & ICSR_PENDSTCLR)
            sysTickPending_ = false;
        return nullptr;
    case VTOR:
        vtor_ = v & 0xFFFFFF00;
        return nullptr;
    case AIRCR:
        // Without the key the write is ignored, as on the core.
        if ((v & 0xFFFF0000) == AIRCR_KEY && (v & AIRCR_SYSRESETREQ))
            resetRequested_ = true;
        return nullptr;
    case SCR:
        // SEVONPEND is modelled (WFE's events); sleep on exit and deep
        // sleep (where the chip stops its clocks) are not.
        if (v & SCR_SLEEPONEXIT)
            return "sleep on exit has no model (SCR SLEEPONEXIT)";
        if (v & SCR_SLEEPDEEP)
            return "deep sleep has no model (SCR SLEEPDEEP)";
        scr_ = v & SCR_SEVONPEND;
        return nullptr;
    case SHPR2:
        shpr2_ = v & 0xC0000000;
        return nullptr;
    case SHPR3:
        shpr3_ = v & 0xC0C00000;
        return nullptr;
    default:
        return NO_REGISTER;
    }
}

// The read goes to a copy, which takes whatever it changes (COUNTFLAG's
// clearing among them).
const char* SystemControl::peek(uint32_t off, uint64_t now, uint32_t& v) const {
    SystemControl copy = *this;
    // The returned text is a constant, so it outlives the copy.
    return copy.read(off, now, v);
}

}  // namespace fwemu
