#include "fwemu/board.h"

#include <stdio.h>

namespace fwemu {

void Board::reset(const uint32_t* levels) {
    wrHigh_ = levels[WR_PORT] & WR_BIT;
    cd_ = levels[CD_PORT] & CD_BIT;
    data_ = levels[DATA_PORT] & DATA_PINS;
    fellAt_ = roseAt_ = cdAt_ = dataAt_ = lowSince_ = NEVER;
}

Board::StrobeFigures Board::narrowest() const {
    auto shown = [](Narrowest n) { return n.cycles == NEVER ? Narrowest{} : n; };
    return {shown(low_), shown(high_), shown(period_)};
}

void Board::keep(Narrowest& n, uint64_t cycles) { n = {cycles, pc_ ? *pc_ : 0}; }

const char* Board::rose(uint64_t now, uint64_t fell) {
    if (now == UNTIMED || fell == NEVER)
        return nullptr;
    const uint64_t low = now - fell;
    if (low < low_.cycles)
        keep(low_, low);
    return low < rule_.wrLowCycles ? strobeFault("WR low for %llu cycle%s, %llu needed", low, rule_.wrLowCycles)
                                   : nullptr;
}

const char* Board::fell(uint64_t now, uint64_t rose, uint64_t fell) {
    if (fell != NEVER && now - fell < period_.cycles)
        keep(period_, now - fell);
    if (rose != NEVER) {
        const uint64_t high = now - rose;
        if (high < high_.cycles)
            keep(high_, high);
        if (high < rule_.wrHighCycles)
            return strobeFault("WR high for %llu cycle%s, %llu needed", high, rule_.wrHighCycles);
    }
    if (now - cdAt_ < STROBE_SETUP_CYCLES)
        return strobeFault("CD changed %llu cycle%s before WR fell, %llu needed", now - cdAt_, STROBE_SETUP_CYCLES);
    if (now - dataAt_ < STROBE_SETUP_CYCLES)
        return strobeFault("the data lines changed %llu cycle%s before WR fell, %llu needed", now - dataAt_,
                           STROBE_SETUP_CYCLES);
    return nullptr;
}

// WR low since a timed falling edge: the word it latches must stand.
const char* Board::changedWhileLow(bool cd, uint64_t now) {
    return strobeFault(cd ? "CD changed while WR was low, %llu cycle%s after it fell"
                          : "the data lines changed while WR was low, %llu cycle%s after it fell",
                       now - lowSince_, 0);
}

// "LCD bus: " and the message, its %llu the cycles (with "s" unless 1) and
// then what the rule needs.
const char* Board::strobeFault(const char* what, uint64_t cycles, uint64_t needed) {
    char line[80];
    snprintf(line, sizeof line, what, static_cast<unsigned long long>(cycles), cycles == 1 ? "" : "s",
             static_cast<unsigned long long>(needed));
    snprintf(fault_, sizeof fault_, "LCD bus: %s", line);
    return fault_;
}

}  // namespace fwemu
