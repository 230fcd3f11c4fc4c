// SYSCON: the chip's clocks and power.
#pragma once

#include <stdint.h>

#include <string>

#include "fwemu/peripheral.h"
#include "fwemu/register_file.h"

namespace fwemu {

class PinInterrupts;

// Clocks and power. Strict where the chip is: PDRUNCFG's reserved bits read
// as at reset and must be written in the documented form; the system PLL
// locks only when powered up with a valid setting made while it was powered
// down; a clock source changes only on its update-enable register's 0 -> 1
// write; the main clock may move to the PLL only once it has locked.
class Syscon : public Peripheral {
public:
    // For tests: what a chip might do that the firmware must not rely on.
    struct Options {
        bool reservedBitsReadZero = false;  // PDRUNCFG's reserved bits read back as 0
        bool pllNeverLocks = false;         // a board whose PLL does not lock
    };
    static constexpr uint32_t IRC_HZ = 12000000;

    explicit Syscon(PinInterrupts& pint) : pint_(&pint), regs_(regs()) { reset(0); }
    // Its options stay.
    void reset(uint64_t now) override;
    // `now` is the cycle count, in cycles of the running core clock.
    const char* read(uint32_t offset, uint64_t now, uint32_t& value) override;
    const char* write(uint32_t offset, uint32_t value, uint64_t now) override;
    // What read() would return, changing nothing (for the debugger).
    const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const override;

    // The core clock: the main clock over SYSAHBCLKDIV.
    uint64_t coreHz() const { return mainHz_ / regs_.get(SYSAHBCLKDIV_OFFSET); }
    // The core's and USART0's dividers of the main clock (0: USART0's clock off).
    uint32_t coreDivider() const { return regs_.get(SYSAHBCLKDIV_OFFSET); }
    uint32_t usartDivider() const { return regs_.get(0x098); }
    bool pllLocked(uint64_t now) const;

    Options options;

    void saveState(StateWriter& w) const override;
    void loadState(StateReader& r) override;

private:
    static constexpr uint32_t SYSAHBCLKDIV_OFFSET = 0x078;
    static RegisterFile regs();
    bool pllPowered() const;
    bool pllDrivesMainClock() const { return mainSource_ == 3; }
    uint64_t pllOutHz() const;
    const char* failure(const char* format, uint32_t value);
    const char* writePowerConfig(uint32_t value, uint64_t now);
    const char* switchMainClock(uint64_t now);

    PinInterrupts* pint_;
    RegisterFile regs_;
    uint32_t mainSource_ = 0;           // the main clock latched by MAINCLKUEN
    uint64_t mainHz_ = IRC_HZ;
    bool pllSetWhilePowered_ = false;   // SYSPLLCTRL written while the PLL ran
    uint64_t pllLockAt_ = UINT64_MAX;   // the cycle it locks at; UINT64_MAX: never
    std::string failure_;
};

}  // namespace fwemu
