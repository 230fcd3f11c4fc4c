#include "fwemu/gpio.h"

#include <stdio.h>

namespace fwemu {

void Gpio::latch() {
    const uint16_t word = static_cast<uint16_t>(levels(2) >> DATA_SHIFT);
    if (levels(0) & CD_BIT)
        panel_->data(word);
    else
        panel_->select(word);
}

void Gpio::observe(uint64_t now) const {
    observer_->busLines(now, levels(0) & CD_BIT, levels(1) & WR_BIT, static_cast<uint16_t>(levels(2) >> DATA_SHIFT));
}

namespace {

// PINT offsets.
constexpr uint32_t ISEL = 0x00, IENR = 0x04, SIENR = 0x08, CIENR = 0x0C, IENF = 0x10, SIENF = 0x14, CIENF = 0x18,
                   RISE = 0x1C, FALL = 0x20, IST = 0x24;
constexpr uint32_t CHANNEL_BITS = 0xFF;

}  // namespace

void Gpio::reset() {
    for (int p = 0; p < PORTS; ++p)
        out_[p] = dir_[p] = mask_[p] = 0;
    wrHigh_ = levels(1) & WR_BIT;
    cd_ = levels(0) & CD_BIT;
    data_ = levels(2) & DATA_PINS;
    fellAt_ = roseAt_ = cdAt_ = dataAt_ = lowSince_ = NEVER;
    limitsChanged();
}

void Gpio::setInputs(int port, uint32_t levels) {
    in_[port] = levels;
    linesMoved(port, UNTIMED);
}

Gpio::StrobeFigures Gpio::narrowest() const {
    auto shown = [](Narrowest n) { return n.cycles == NEVER ? Narrowest{} : n; };
    return {shown(low_), shown(high_), shown(period_)};
}

void Gpio::keep(Narrowest& n, uint64_t cycles) {
    n = {cycles, pc_ ? *pc_ : 0};
    limitsChanged();
}

void Gpio::limitsChanged() {
    lowLimit_ = low_.cycles > rule_.wrLowCycles ? low_.cycles : rule_.wrLowCycles;
    highLimit_ = high_.cycles > rule_.wrHighCycles ? high_.cycles : rule_.wrHighCycles;
}

void Gpio::setCheck(StrobeRule rule, BusCheck check) {
    rule_ = rule;
    check_ = check;
    limitsChanged();
}

const char* Gpio::rose(uint64_t now, uint64_t fell) {
    if (now == UNTIMED || fell == NEVER)
        return nullptr;
    const uint64_t low = now - fell;
    if (low < low_.cycles)
        keep(low_, low);
    return low < rule_.wrLowCycles
               ? strobeFault("WR low for %llu cycle%s, %llu needed", low, rule_.wrLowCycles, fell, now)
               : nullptr;
}

// Under a strict check the first break found stops the run; under warn each
// part is looked at, and the pulse counted once.
const char* Gpio::fell_(uint64_t now, uint64_t rose, uint64_t fell) {
    if (fell != NEVER && now - fell < period_.cycles)
        keep(period_, now - fell);
    if (rose != NEVER) {
        const uint64_t high = now - rose;
        if (high < high_.cycles)
            keep(high_, high);
        if (high < rule_.wrHighCycles)
            if (const char* f =
                    strobeFault("WR high for %llu cycle%s, %llu needed", high, rule_.wrHighCycles, now, now))
                return f;
    }
    if (now - cdAt_ < STROBE_SETUP_CYCLES)
        if (const char* f = strobeFault("CD changed %llu cycle%s before WR fell, %llu needed", now - cdAt_,
                                        STROBE_SETUP_CYCLES, now, now))
            return f;
    if (now - dataAt_ < STROBE_SETUP_CYCLES)
        return strobeFault("the data lines changed %llu cycle%s before WR fell, %llu needed", now - dataAt_,
                           STROBE_SETUP_CYCLES, now, now);
    return nullptr;
}

// WR low since a timed falling edge: the word it latches must stand.
const char* Gpio::changedWhileLow(bool cd, uint64_t now) {
    return strobeFault(cd ? "CD changed while WR was low, %llu cycle%s after it fell"
                          : "the data lines changed while WR was low, %llu cycle%s after it fell",
                       now - lowSince_, 0, lowSince_, now);
}

// "LCD bus: " and the message, its %llu the cycles (with "s" unless 1) and
// then what the rule needs.
const char* Gpio::strobeFault(const char* what, uint64_t cycles, uint64_t needed, uint64_t pulse, uint64_t now) {
    if (check_ == BusCheck::Off)
        return nullptr;
    if (check_ == BusCheck::Warn && pulse == lastBroken_)
        return nullptr;  // this pulse is counted already
    char line[80];
    snprintf(line, sizeof line, what, static_cast<unsigned long long>(cycles), cycles == 1 ? "" : "s",
             static_cast<unsigned long long>(needed));
    snprintf(fault_, sizeof fault_, "LCD bus: %s", line);
    if (check_ == BusCheck::Strict)
        return fault_;
    lastBroken_ = pulse;
    if (breaks_.pulses++ == 0) {
        breaks_.firstPc = pc_ ? *pc_ : 0;
        breaks_.firstCycle = now;
        snprintf(breaks_.first, sizeof breaks_.first, "%s", fault_);
    }
    return nullptr;
}

const char* Gpio::read(uint32_t off, uint32_t& v) const {
    if (off < BYTE_PINS + 0x20 * PORTS) {
        v = (levels(off / 0x20) >> (off % 0x20)) & 1u;
        return nullptr;
    }
    if (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS) {
        const uint32_t o = off - WORD_PINS;
        v = (levels(o / 0x80) >> (o % 0x80 / 4)) & 1u ? 0xFFFFFFFFu : 0u;
        return nullptr;
    }
    const int p = portRegister(off);
    if (p < 0)
        return NO_GPIO_REGISTER;
    switch (off & ~0x7Fu) {
    case DIR:
        v = dir_[p];
        return nullptr;
    case MASK:
        v = mask_[p];
        return nullptr;
    case PIN:
        v = levels(p);
        return nullptr;
    case MPIN:
        v = levels(p) & ~mask_[p];
        return nullptr;
    case SET:
        v = out_[p];
        return nullptr;
    default:
        return "read of a write-only GPIO register (CLR or NOT)";
    }
}

void PinInterrupts::reset() {
    for (uint32_t& s : select_)
        s = 0;
    isel_ = ienr_ = ienf_ = rise_ = fall_ = 0;
}

const char* PinInterrupts::read(uint32_t off, uint32_t& v) const {
    switch (off) {
    case ISEL:
        v = isel_;
        return nullptr;
    case IENR:
        v = ienr_;
        return nullptr;
    case IENF:
        v = ienf_;
        return nullptr;
    case RISE:
        v = rise_;
        return nullptr;
    case FALL:
        v = fall_;
        return nullptr;
    case IST:
        v = (rise_ & ienr_) | (fall_ & ienf_);
        return nullptr;
    case SIENR:
    case CIENR:
    case SIENF:
    case CIENF:
        return "read of a write-only pin interrupt register";
    default:
        return "no pin interrupt register here";
    }
}

const char* PinInterrupts::write(uint32_t off, uint32_t v) {
    v &= CHANNEL_BITS;
    switch (off) {
    case ISEL:
        if (v)
            return "level-sensitive pin interrupts have no model (ISEL)";
        isel_ = v;
        return nullptr;
    case IENR:
        ienr_ = v;
        return nullptr;
    case SIENR:
        ienr_ |= v;
        return nullptr;
    case CIENR:
        ienr_ &= ~v;
        return nullptr;
    case IENF:
        ienf_ = v;
        return nullptr;
    case SIENF:
        ienf_ |= v;
        return nullptr;
    case CIENF:
        ienf_ &= ~v;
        return nullptr;
    case RISE:
        rise_ &= ~v;
        return nullptr;
    case FALL:
        fall_ &= ~v;
        return nullptr;
    case IST:
        rise_ &= ~v;
        fall_ &= ~v;
        return nullptr;
    default:
        return "no pin interrupt register here";
    }
}

uint32_t PinInterrupts::inputsChanged(const uint32_t before[2], const uint32_t after[2]) {
    uint32_t pend = 0;
    for (int k = 0; k < CHANNELS; ++k) {
        const uint32_t sel = select_[k];
        if (sel >= PINS)
            continue;
        const int port = sel < 24 ? 0 : 1;
        const uint32_t bit = 1u << (sel < 24 ? sel : sel - 24);
        const bool was = before[port] & bit, is = after[port] & bit;
        const uint32_t ch = 1u << k;
        if (!was && is && (ienr_ & ch)) {
            rise_ |= ch;
            pend |= ch;
        }
        if (was && !is && (ienf_ & ch)) {
            fall_ |= ch;
            pend |= ch;
        }
    }
    return pend;
}

}  // namespace fwemu
