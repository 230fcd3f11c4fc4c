#include "fwemu/syscon.h"

#include <stdio.h>

#include "fwemu/gpio.h"
#include "panel/state_stream.h"

namespace fwemu {
namespace {

// SYSCON.
constexpr uint32_t SYSPLLCTRL = 0x008, SYSPLLSTAT = 0x00C, SYSPLLCLKSEL = 0x040, SYSPLLCLKUEN = 0x044,
                   MAINCLKSEL = 0x070, MAINCLKUEN = 0x074, SYSAHBCLKDIV = 0x078, PINTSEL0 = 0x178,
                   PINTSEL7 = 0x194, PDRUNCFG = 0x238;
constexpr uint32_t PDRUNCFG_RESET = 0x0000EDF0;
// Bits 0-8, 10 and 13 power parts of the chip; the others are reserved and
// are written as bits 11, 14, 15 set and 9, 12 clear, none above bit 15.
constexpr uint32_t PDRUNCFG_WRITABLE = 0x25FF, PDRUNCFG_RESERVED_ONES = 0xC800;
constexpr uint32_t PD_IRCOUT = 1u << 0, PD_IRC = 1u << 1, PD_FLASH = 1u << 2, PD_SYSPLL = 1u << 7;
// The PLL's current-controlled oscillator must run at 156-320 MHz.
constexpr uint64_t FCCO_MIN_HZ = 156000000, FCCO_MAX_HZ = 320000000;
// The core's limit.
constexpr uint64_t MAIN_CLOCK_MAX_HZ = 50000000;
// Lock time: the manual gives a fraction of a millisecond; our reading, 100 us.
constexpr uint64_t PLL_LOCK_MICROSECONDS = 100;
constexpr uint32_t MAINCLK_IRC = 0, MAINCLK_PLL_IN = 1, MAINCLK_WDT = 2, MAINCLK_PLL_OUT = 3;
constexpr uint32_t PLLCLK_IRC = 0;
const RegisterFile::Reg SYSCON_REGS[] = {
    {0x000, 0x00000002},  // SYSMEMREMAP: user flash
    {0x004, 0x00000000},  // PRESETCTRL
    {SYSPLLCTRL, 0x00000000},
    {0x020, 0x00000000},  // SYSOSCCTRL
    {0x024, 0x000000A0},  // WDTOSCCTRL
    {0x030, 0x00000001},  // SYSRSTSTAT: power-on
    {0x040, 0x00000000},  // SYSPLLCLKSEL: IRC
    {0x044, 0x00000001},  // SYSPLLCLKUEN
    {0x070, 0x00000000},  // MAINCLKSEL: IRC
    {0x074, 0x00000001},  // MAINCLKUEN
    {0x078, 0x00000001},  // SYSAHBCLKDIV
    {0x080, 0x0001005F},  // SYSAHBCLKCTRL: core, memories, GPIO and IOCON on
    {0x098, 0x00000000},  // USART0CLKDIV: clock off
    {0x154, 0x00000004},  // SYSTCKCAL
    {0x170, 0x00000010},  // IRQLATENCY
    {0x230, 0x0000FFFF},  // PDSLEEPCFG
    {0x234, 0x0000EDF0},  // PDAWAKECFG
    {PDRUNCFG, PDRUNCFG_RESET},  // IRC, flash and BOD powered, the PLL down
};

}  // namespace

RegisterFile Syscon::regs() { return RegisterFile(SYSCON_REGS); }

void Syscon::reset(uint64_t) {
    regs_.reset();
    mainSource_ = MAINCLK_IRC;
    mainHz_ = IRC_HZ;
    pllSetWhilePowered_ = false;
    pllLockAt_ = UINT64_MAX;
    failure_.clear();
}

bool Syscon::pllPowered() const { return !(regs_.get(PDRUNCFG) & PD_SYSPLL); }

bool Syscon::pllLocked(uint64_t now) const { return pllPowered() && now >= pllLockAt_; }

// The PLL's output for its setting: M = MSEL + 1 (bits 4:0) times the input;
// its oscillator runs at 2 x P x that, P = 2^PSEL (bits 6:5). 0 when the
// oscillator would run outside its range.
uint64_t Syscon::pllOutHz() const {
    const uint32_t ctrl = regs_.get(SYSPLLCTRL);
    const uint64_t out = uint64_t{IRC_HZ} * ((ctrl & 0x1F) + 1);
    const uint64_t fcco = out * 2 * (1u << ((ctrl >> 5) & 3));
    return fcco >= FCCO_MIN_HZ && fcco <= FCCO_MAX_HZ ? out : 0;
}

const char* Syscon::failure(const char* format, uint32_t value) {
    char buf[200];
    snprintf(buf, sizeof buf, format, value);
    failure_ = buf;
    return failure_.c_str();
}

const char* Syscon::writePowerConfig(uint32_t v, uint64_t now) {
    if ((v & ~PDRUNCFG_WRITABLE) != PDRUNCFG_RESERVED_ONES)
        return failure("PDRUNCFG written as 0x%08x, not in its documented form (value & 0x25FF) | 0xC800", v);
    const uint32_t was = regs_.get(PDRUNCFG);
    const uint32_t down = v & ~was;
    if (down & (PD_IRC | PD_IRCOUT))
        return failure("PDRUNCFG 0x%08x powers down the internal oscillator, which clocks the chip", v);
    if (down & PD_FLASH)
        return failure("PDRUNCFG 0x%08x powers down the flash the core runs from", v);
    if ((down & PD_SYSPLL) && pllDrivesMainClock())
        return failure("PDRUNCFG 0x%08x powers down the system PLL while it drives the main clock", v);
    regs_.at(PDRUNCFG) = v;
    if (down & PD_SYSPLL) {
        pllLockAt_ = UINT64_MAX;
        pllSetWhilePowered_ = false;
    } else if ((was & ~v) & PD_SYSPLL) {
        // Powered up: it locks after its lock time if it was set up, while
        // powered down, to an oscillator frequency in range.
        const bool lockable = !pllSetWhilePowered_ && pllOutHz() != 0 && !options.pllNeverLocks;
        pllLockAt_ = lockable ? now + coreHz() * PLL_LOCK_MICROSECONDS / 1000000 : UINT64_MAX;
    }
    return nullptr;
}

const char* Syscon::switchMainClock(uint64_t now) {
    const uint32_t sel = regs_.get(MAINCLKSEL) & 3;
    switch (sel) {
    case MAINCLK_IRC:
    case MAINCLK_PLL_IN:  // the PLL's input, the IRC
        mainHz_ = IRC_HZ;
        break;
    case MAINCLK_WDT:
        return failure("MAINCLKSEL %u: the watchdog oscillator has no model", sel);
    case MAINCLK_PLL_OUT:
        if (!pllLocked(now))
            return failure("MAINCLKSEL %u latched: main clock switched to the system PLL before it locked", sel);
        mainHz_ = pllOutHz();
        if (mainHz_ > MAIN_CLOCK_MAX_HZ)
            return failure("SYSPLLCTRL 0x%08x: a main clock above the chip's 50 MHz", regs_.get(SYSPLLCTRL));
        break;
    }
    mainSource_ = sel;
    return nullptr;
}

const char* Syscon::read(uint32_t off, uint64_t now, uint32_t& v) {
    if (off >= PINTSEL0 && off <= PINTSEL7 && !(off & 3)) {
        v = pint_->select(static_cast<int>((off - PINTSEL0) / 4));
        return nullptr;
    }
    switch (off) {
    case SYSPLLSTAT:
        v = pllLocked(now) ? 1 : 0;
        return nullptr;
    case PDRUNCFG:
        // The reserved bits read as at reset, or as 0 where a test asks.
        v = (regs_.get(PDRUNCFG) & PDRUNCFG_WRITABLE) |
            (options.reservedBitsReadZero ? 0 : PDRUNCFG_RESET & 0xFFFF & ~PDRUNCFG_WRITABLE);
        return nullptr;
    default:
        return regs_.read(off, v);
    }
}

const char* Syscon::write(uint32_t off, uint32_t v, uint64_t now) {
    if (off >= PINTSEL0 && off <= PINTSEL7 && !(off & 3)) {
        pint_->setSelect(static_cast<int>((off - PINTSEL0) / 4), v);
        return nullptr;
    }
    switch (off) {
    case PDRUNCFG:
        return writePowerConfig(v, now);
    case SYSPLLCTRL:
        if (pllPowered()) {
            if (pllDrivesMainClock())
                return failure("SYSPLLCTRL 0x%08x written while the system PLL drives the main clock", v);
            // Changed while running: it loses lock and does not lock again
            // until it has been powered down.
            pllSetWhilePowered_ = true;
            pllLockAt_ = UINT64_MAX;
        }
        regs_.at(off) = v & 0x7F;
        return nullptr;
    case SYSPLLCLKUEN:
        if ((v & 1) && !(regs_.at(off) & 1)) {
            if ((regs_.get(SYSPLLCLKSEL) & 3) != PLLCLK_IRC)
                return failure("SYSPLLCLKSEL %u latched: only the internal oscillator has a model",
                               regs_.get(SYSPLLCLKSEL) & 3);
            if (pllDrivesMainClock())
                return failure("SYSPLLCLKUEN 0x%08x: the PLL's input changed while it drives the main clock", v);
        }
        regs_.at(off) = v & 1;
        return nullptr;
    case MAINCLKUEN:
        if ((v & 1) && !(regs_.at(off) & 1)) {
            if (const char* why = switchMainClock(now))
                return why;
        }
        regs_.at(off) = v & 1;
        return nullptr;
    case SYSAHBCLKDIV:
        if ((v & 0xFF) == 0)
            return failure("SYSAHBCLKDIV 0x%08x stops the core's clock", v);
        regs_.at(off) = v & 0xFF;
        return nullptr;
    default:
        return regs_.write(off, v);
    }
}

const char* Syscon::peek(uint32_t off, uint64_t now, uint32_t& v) const {
    Syscon copy = *this;
    return copy.read(off, now, v);
}

void Syscon::saveState(StateWriter& w) const {
    regs_.saveState(w);
    w.put(mainSource_);
    w.put(mainHz_);
    w.flag(pllSetWhilePowered_);
    w.put(pllLockAt_);
}

void Syscon::loadState(StateReader& r) {
    regs_.loadState(r);
    r.get(mainSource_);
    r.get(mainHz_);
    pllSetWhilePowered_ = r.flag();
    r.get(pllLockAt_);
    if (mainSource_ > 3 || mainHz_ == 0 || regs_.get(SYSAHBCLKDIV_OFFSET) == 0)
        r.fail("a clock setting the chip cannot have");
    failure_.clear();
}

}  // namespace fwemu
