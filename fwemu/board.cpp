#include "fwemu/board.h"

#include <stdio.h>

namespace fwemu {

void Board::reset(const uint32_t* levels) {
    wrHigh_ = levels[WR_PORT] & WR_BIT;
    cd_ = levels[CD_PORT] & CD_BIT;
    data_ = levels[DATA_PORT] & DATA_PINS;
    fellAt_ = roseAt_ = cdAt_ = dataAt_ = lowSince_ = NEVER;
    limitsChanged();
}

void Board::observe(const uint32_t* levels, uint64_t now) const {
    observer_->busLines(now, levels[CD_PORT] & CD_BIT, levels[WR_PORT] & WR_BIT,
                        static_cast<uint16_t>(levels[DATA_PORT] >> DATA_SHIFT));
}

Board::StrobeFigures Board::narrowest() const {
    auto shown = [](Narrowest n) { return n.cycles == NEVER ? Narrowest{} : n; };
    return {shown(low_), shown(high_), shown(period_)};
}

void Board::keep(Narrowest& n, uint64_t cycles) {
    n = {cycles, pc_ ? *pc_ : 0};
    limitsChanged();
}

void Board::limitsChanged() {
    lowLimit_ = low_.cycles > rule_.wrLowCycles ? low_.cycles : rule_.wrLowCycles;
    highLimit_ = high_.cycles > rule_.wrHighCycles ? high_.cycles : rule_.wrHighCycles;
}

void Board::setCheck(StrobeRule rule, BusCheck check) {
    rule_ = rule;
    check_ = check;
    limitsChanged();
}

const char* Board::rose(uint64_t now, uint64_t fell) {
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
const char* Board::fell(uint64_t now, uint64_t rose, uint64_t fell) {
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
const char* Board::changedWhileLow(bool cd, uint64_t now) {
    return strobeFault(cd ? "CD changed while WR was low, %llu cycle%s after it fell"
                          : "the data lines changed while WR was low, %llu cycle%s after it fell",
                       now - lowSince_, 0, lowSince_, now);
}

// "LCD bus: " and the message, its %llu the cycles (with "s" unless 1) and
// then what the rule needs.
const char* Board::strobeFault(const char* what, uint64_t cycles, uint64_t needed, uint64_t pulse, uint64_t now) {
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

// A chain of bus writes. Its own edges are narrowest where `within` says;
// its first falling edge is timed from the edges before the chain. Each of
// them is held to what the common path of wrFell and wrRose compares with,
// so that where all pass, the chain changes no narrowest figure and breaks
// no rule. The data set-up is checked against the time the data lines last
// changed before the chain too (they may not change at the first word).
bool Board::chainFits(const uint32_t* levels, const ChainWord& first, const ChainLimits& within, uint64_t start) const {
    if (observer_ || !wrHigh_ || lowSince_ != NEVER || !(levels[WR_PORT] & WR_BIT))
        return false;
    const uint64_t fell = start + first.fell;
    if ((fell - roseAt_ < highLimit_) | (fell - fellAt_ < period_.cycles) | (fell - cdAt_ < STROBE_SETUP_CYCLES) |
        (fell - dataAt_ < STROBE_SETUP_CYCLES))
        return false;
    return within.low >= lowLimit_ && within.high >= highLimit_ && within.period >= period_.cycles &&
           within.setup >= STROBE_SETUP_CYCLES;
}

void Board::chainWords(const uint32_t* values, uint32_t n, uint32_t base, uint32_t through, const ChainWord* words,
                       uint64_t start, bool cd) {
    // The words as the panel takes them (the data lines are the word
    // shifted up), handed over in one go; the last word whose lines differ
    // from the word's before is the data lines' last change.
    int32_t latched[CHAIN_WORDS];
    for (uint32_t k = 0; k < n; ++k)
        latched[k] = static_cast<uint16_t>((base | (values[k] & through)) >> DATA_SHIFT);
    if (cd) {
        panel_->dataRun(latched, static_cast<int32_t>(n));
    } else {
        for (uint32_t k = 0; k < n; ++k)
            panel_->select(static_cast<uint16_t>(latched[k]));
    }
    for (uint32_t k = n; k-- > 0;) {
        if (static_cast<uint32_t>(latched[k]) != (k ? static_cast<uint32_t>(latched[k - 1]) : data_ >> DATA_SHIFT)) {
            dataAt_ = start + words[k].data;
            break;
        }
    }
    data_ = static_cast<uint32_t>(latched[n - 1]) << DATA_SHIFT;
    fellAt_ = start + words[n - 1].fell;
    roseAt_ = start + words[n - 1].rose;
    wrHigh_ = true;
    lowSince_ = NEVER;
}

}  // namespace fwemu
