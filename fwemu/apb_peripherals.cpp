/*
 * Models SYSCON, IOCON, flash control, the real-time clock and the USART for emulated firmware.
 * Reads and writes take a byte offset and return null on success or the reason for a refusal; a
 * read leaves its result in v. Offsets with behaviour of their own are handled first, and the
 * others go to a RegisterFile, which accepts just the offsets in its table. Pin interrupt
 * selections are kept by the object behind pint_, and serial output goes to the sink.
 */
#include "apb_peripherals.h"

#include <vector>

#include "chip_map.h"
#include "gpio.h"

namespace fwemu {
namespace {

const char* const NO_REGISTER = "no model for this peripheral register";

// SYSCON.
constexpr uint32_t SYSPLLSTAT = 0x00C, PINTSEL0 = 0x178, PINTSEL7 = 0x194, PDRUNCFG = 0x238;
constexpr uint32_t PDRUNCFG_SYSPLL_PD = 1u << 7;
const RegisterFile::Reg SYSCON_REGS[] = {
    {0x000, 0x00000002},  // SYSMEMREMAP: user flash
    {0x004, 0x00000000},  // PRESETCTRL
    {0x008, 0x00000000},  // SYSPLLCTRL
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
    {PDRUNCFG, 0x0000EDF0},  // PDRUNCFG: IRC, flash and BOD powered, the PLL down
};

// IOCON: PIO0_0-23, PIO1_0-31, PIO2_0, PIO2_1, PIO2_2-23.
std::vector<RegisterFile::Reg> ioconRegs() {
    std::vector<RegisterFile::Reg> r;
    for (uint32_t n = 0; n < 24; ++n)
        r.push_back({4 * n, 0x90});
    for (uint32_t n = 0; n < 32; ++n)
        r.push_back({0x60 + 4 * n, 0x90});
    // Port 2 is not evenly spaced: PIO2_1 is at 0xF4 but PIO2_2 at 0xFC, so 0xF8 stays without a
    // register and is refused.
    r.push_back({0xF0, 0x90});
    r.push_back({0xF4, 0x90});
    for (uint32_t n = 2; n < 24; ++n)
        r.push_back({0xF4 + 4 * n, 0x90});
    return r;
}
// Iocon's RegisterFile is given a pointer into this vector, so it must be built before any Iocon
// and never resized.
const std::vector<RegisterFile::Reg> IOCON_REGS = ioconRegs();

const RegisterFile::Reg FLASH_REGS[] = {
    {0x010, 0x00000002},  // FLASHCFG: 3 clocks per access
};

constexpr uint32_t RTC_COUNT = 0x08;
const RegisterFile::Reg RTC_REGS[] = {
    {0x00, 0x00000000},  // CTRL
    {0x04, 0x00000000},  // MATCH
    {0x0C, 0x00000000},  // WAKE
};

constexpr uint32_t U_THR = 0x00, U_IER = 0x04, U_IIR = 0x08, U_LCR = 0x0C, U_LSR = 0x14;
constexpr uint32_t LSR_THRE_TEMT = 0x60;
const RegisterFile::Reg USART_REGS[] = {
    {U_IER, 0x00}, {U_LCR, 0x00}, {0x10, 0x00} /* MCR */, {0x1C, 0x00} /* SCR */,
    {0x20, 0x00} /* ACR */, {0x28, 0x10} /* FDR */, {0x30, 0x80} /* TER */,
};

}  // namespace

void RegisterFile::reset() {
    // Clearing first leaves exactly the table's offsets, each at its reset value.
    values_.clear();
    for (size_t i = 0; i < count_; ++i)
        values_[regs_[i].offset] = regs_[i].resetValue;
}

RegisterFile Syscon::regs() { return RegisterFile(SYSCON_REGS); }

const char* Syscon::read(uint32_t off, uint32_t& v) {
    // Offset 0x180 gives select 2. An unaligned offset falls through to the table and is refused
    // there.
    if (off >= PINTSEL0 && off <= PINTSEL7 && !(off & 3)) {
        v = pint_->select(static_cast<int>((off - PINTSEL0) / 4));
        return nullptr;
    }
    // The reset value 0xEDF0 has bit 7 set, so this reads 0 until the firmware clears that bit in
    // PDRUNCFG.
    if (off == SYSPLLSTAT) {
        // The PLL locks as soon as it is powered.
        v = (regs_.at(PDRUNCFG) & PDRUNCFG_SYSPLL_PD) ? 0 : 1;
        return nullptr;
    }
    if (!regs_.has(off))
        return NO_REGISTER;
    v = regs_.at(off);
    return nullptr;
}

const char* Syscon::write(uint32_t off, uint32_t v) {
    if (off >= PINTSEL0 && off <= PINTSEL7 && !(off & 3)) {
        pint_->setSelect(static_cast<int>((off - PINTSEL0) / 4), v);
        return nullptr;
    }
    // SYSPLLSTAT is not in the table, so a write to it is refused here.
    if (!regs_.has(off))
        return NO_REGISTER;
    regs_.at(off) = v;
    return nullptr;
}

Iocon::Iocon() : regs_(IOCON_REGS.data(), IOCON_REGS.size()) {}

const char* Iocon::read(uint32_t off, uint32_t& v) {
    if (!regs_.has(off))
        return NO_REGISTER;
    v = regs_.at(off);
    return nullptr;
}

const char* Iocon::write(uint32_t off, uint32_t v) {
    if (!regs_.has(off))
        return NO_REGISTER;
    regs_.at(off) = v;
    return nullptr;
}

FlashControl::FlashControl() : regs_(FLASH_REGS) {}

const char* FlashControl::read(uint32_t off, uint32_t& v) {
    if (!regs_.has(off))
        return NO_REGISTER;
    v = regs_.at(off);
    return nullptr;
}

const char* FlashControl::write(uint32_t off, uint32_t v) {
    if (!regs_.has(off))
        return NO_REGISTER;
    regs_.at(off) = v;
    return nullptr;
}

RealTimeClock::RealTimeClock() : regs_(RTC_REGS) {}

const char* RealTimeClock::read(uint32_t off, uint64_t now, uint32_t& v) {
    if (off == RTC_COUNT) {
        // Time is not ticked but derived from the cycle count in whole seconds, and the cast wraps
        // it to 32 bits. The other registers are plain storage: CTRL does not stop the count.
        v = static_cast<uint32_t>(static_cast<int64_t>(now / chip::CPU_HZ) + countOffset_);
        return nullptr;
    }
    if (!regs_.has(off))
        return NO_REGISTER;
    v = regs_.at(off);
    return nullptr;
}

const char* RealTimeClock::write(uint32_t off, uint32_t v, uint64_t now) {
    if (off == RTC_COUNT) {
        // Keeps the distance from elapsed time: writing 100 at second 5 stores 95, so second 7
        // reads 102. It is signed because the written value may be below the elapsed seconds.
        countOffset_ = static_cast<int64_t>(v) - static_cast<int64_t>(now / chip::CPU_HZ);
        return nullptr;
    }
    if (!regs_.has(off))
        return NO_REGISTER;
    regs_.at(off) = v;
    return nullptr;
}

// The sink must be callable, since an empty std::function throws when the first unmuted byte is
// sent.
Usart::Usart(std::function<void(uint8_t)> sink) : sink_(std::move(sink)), regs_(USART_REGS) {}

const char* Usart::read(uint32_t off, uint32_t& v) {
    switch (off) {
    // While dlab() is true, offsets 0x00 and 0x04 reach the divisor bytes dll_ and dlm_ instead of
    // the data and interrupt enable registers.
    case U_THR:
        v = dlab() ? dll_ : 0;  // nothing is ever received
        return nullptr;
    case U_IER:
        v = dlab() ? dlm_ : regs_.at(U_IER);
        return nullptr;
    case U_IIR:
        v = 0x01;  // no interrupt pending
        return nullptr;
    case U_LSR:
        // The transmitter always reads as empty, because a write hands its byte on at once;
        // firmware polling this register never waits.
        v = LSR_THRE_TEMT;
        return nullptr;
    default:
        if (!regs_.has(off))
            return NO_REGISTER;
        v = regs_.at(off);
        return nullptr;
    }
}

const char* Usart::write(uint32_t off, uint32_t v) {
    switch (off) {
    case U_THR:
        // A divisor byte must not reach the sink as text, so dlab() is tested before muting. Muted
        // bytes are dropped without an error.
        if (dlab())
            dll_ = v & 0xFF;
        else if (!muted_)
            sink_(static_cast<uint8_t>(v));
        return nullptr;
    case U_IER:
        if (dlab())
            dlm_ = v & 0xFF;
        else
            regs_.at(U_IER) = v;
        return nullptr;
    // Writes here are accepted and ignored, so firmware that sets up its FIFOs can carry on.
    case U_IIR:  // FCR
        return nullptr;
    case U_LSR:
        return "write to the serial port's read-only LSR";
    default:
        if (!regs_.has(off))
            return NO_REGISTER;
        regs_.at(off) = v;
        return nullptr;
    }
}

}  // namespace fwemu
