// The board around the chip, as the firmware reaches it through the GPIO
// pins: the LCD bus. CD is P0.2, WR P1.12 and D0-D15 P2.3-P2.18; at each
// rising edge of WR the panel's controller takes the word on the data lines,
// a register number while CD is low, data while it is high.
//
// The chip's GPIO block tells the board each time a port's pins may have
// moved, with the cycle the store takes effect in; the board holds the bus to
// the strobe rule (panel/strobe_rule.h): a WR pulse or gap narrower than the
// rule's widths, CD or the data lines changed in the cycle WR falls or while
// it is low, is refused with a line that says so. The rule's width is the
// image's (setCheck); the check can also only count what breaks the rule
// (warn) or be left off. The board is a plain class with its checks inline:
// the GPIO store path calls it directly.
#pragma once

#include <stdint.h>

#include "panel/panel.h"
#include "panel/strobe_rule.h"

class StateReader;
class StateWriter;

namespace fwemu {

// What a change that breaks the strobe rule does: stop the run (the
// default), let it go on and count it, or nothing.
enum class BusCheck : uint8_t { Strict, Warn, Off };
// Told of the LCD bus lines (CD, WR, D0-D15) at each change of a port's pins
// that may have moved one, with the change's cycle (Board::UNTIMED when it
// has none): a waveform's writer.
class BusObserver {
public:
    virtual void busLines(uint64_t now, bool cd, bool wr, uint16_t data) = 0;

protected:
    ~BusObserver() = default;
};

class Board {
public:
    static constexpr int PORTS = 3;
    // A change whose cycle is not known: the bus's timing goes unchecked.
    static constexpr uint64_t UNTIMED = UINT64_MAX;

    // The LCD bus lines (port, bit).
    static constexpr int CD_PORT = 0, WR_PORT = 1, DATA_PORT = 2;
    static constexpr uint32_t CD_BIT = 1u << 2;
    static constexpr uint32_t WR_BIT = 1u << 12;
    static constexpr int DATA_SHIFT = 3;
    static constexpr uint32_t DATA_PINS = 0xFFFFu << DATA_SHIFT;

    // `pc`, where given, holds the address of the instruction that stores;
    // the narrowest strobe figures are kept with it.
    explicit Board(Panel& panel, const uint32_t* pc = nullptr) : panel_(&panel), pc_(pc) {}

    // The bus lines as the ports' `levels` give them, with no edge seen yet
    // (the chip's reset).
    void reset(const uint32_t* levels);

    // Port P's pins may have moved: `levels` holds what every port's pins
    // read now, `now` the cycle of the change (UNTIMED: not known). nullptr,
    // or the line of the rule it breaks.
    template <int P>
    __attribute__((always_inline)) const char* pinsMoved(const uint32_t* levels, uint64_t now);
    const char* pinsMoved(int port, const uint32_t* levels, uint64_t now) {
        return port == WR_PORT    ? pinsMoved<WR_PORT>(levels, now)
               : port == DATA_PORT ? pinsMoved<DATA_PORT>(levels, now)
               : port == CD_PORT   ? pinsMoved<CD_PORT>(levels, now)
                                   : nullptr;
    }

    // Where the bus writes go.
    Panel& panel() const { return *panel_; }

    // Who is told of the bus lines (nullptr: nobody).
    void setObserver(BusObserver* observer) { observer_ = observer; }

    // The rule the timed changes are held to (the default's until set), in
    // cycles, and what a change that breaks it does. Kept over reset() and
    // loadState(): it comes with the image, not the run.
    void setCheck(StrobeRule rule, BusCheck check);
    StrobeRule rule() const { return rule_; }
    BusCheck check() const { return check_; }

    // Under BusCheck::Warn: the WR pulses that broke the rule (each counted
    // once, whatever it broke), and the first of them: its instruction, its
    // cycle and the line a strict check would have stopped with.
    struct RuleBreaks {
        uint64_t pulses = 0;
        uint32_t firstPc = 0;
        uint64_t firstCycle = 0;
        char first[96] = "";
    };
    const RuleBreaks& ruleBreaks() const { return breaks_; }

    // The narrowest WR timings of the run's timed changes, in cycles, each
    // with the instruction that ended it (the store of WR's rising edge for
    // a low time, of the falling edge for a high time and a write's period,
    // from one falling edge to the next). `cycles` is 0 while none was seen.
    struct Narrowest {
        uint64_t cycles = 0;
        uint32_t pc = 0;
    };
    struct StrobeFigures {
        Narrowest low, high, period;
    };
    StrobeFigures narrowest() const;

    // The bus lines as last seen, their edges' times and the narrowest
    // figures (emulator_state.cpp: inside the GPIO block's state, where the
    // snapshot has always kept them).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

    // A chain of bus writes whose every edge's cycle is known beforehand
    // (the core's straight runs of them): each word the data lines set, WR
    // low, WR high, with no other change of the bus lines between.
    // `ChainWord` gives the three changes' cycles from the chain's start,
    // `ChainLimits` the narrowest low time, high time, period and data
    // set-up between the chain's own edges (UINT32_MAX where there is none).
    static constexpr uint32_t CHAIN_WORDS = 256;
    struct ChainWord {
        uint32_t data, fell, rose;
    };
    struct ChainLimits {
        uint32_t low = UINT32_MAX, high = UINT32_MAX, period = UINT32_MAX, setup = UINT32_MAX;
    };
    // Whether a chain starting at `start` whose first word is `first` would
    // see every edge pass on the common path (no narrowest figure changed,
    // no rule broken, no observer told), from the bus as it is now; `levels`
    // as the ports' pins read now.
    bool chainFits(const uint32_t* levels, const ChainWord& first, const ChainLimits& within, uint64_t start) const;
    // Such a chain's `n` words (1 to CHAIN_WORDS) done: word k drives the data port's pins to
    // `base | (values[k] & through)`; the panel takes each word at its WR
    // rising edge, and the bus lines and their times end as the edges one
    // by one leave them. Only after chainFits said so.
    void chainWords(const uint32_t* values, uint32_t n, uint32_t base, uint32_t through, const ChainWord* words,
                    uint64_t start, bool cd);

private:
    static constexpr uint64_t NEVER = UNTIMED;  // no timed edge yet

    __attribute__((always_inline)) void latch(const uint32_t* levels);
    __attribute__((always_inline)) const char* wrRose(const uint32_t* levels, uint64_t now);
    __attribute__((always_inline)) const char* wrFell(uint64_t now);
    __attribute__((noinline)) void observe(const uint32_t* levels, uint64_t now) const;
    // The rare paths, out of line: an edge that may make a narrowest figure
    // or break the rule, given the edges before it.
    const char* rose(uint64_t now, uint64_t fell);
    const char* fell(uint64_t now, uint64_t rose, uint64_t fell);
    const char* changedWhileLow(bool cd, uint64_t now);
    // The line of a break of the rule by the pulse that fell at `pulse`,
    // at cycle `now`: returned under a strict check, counted under warn.
    const char* strobeFault(const char* what, uint64_t cycles, uint64_t needed, uint64_t pulse, uint64_t now);
    void keep(Narrowest& n, uint64_t cycles);
    // What an edge is compared with on the common path: the narrowest so far
    // or the rule, whichever is wider, so that under warn every pulse under
    // the rule is seen, not only the narrower ones.
    void limitsChanged();

    Panel* panel_;
    const uint32_t* pc_;
    BusObserver* observer_ = nullptr;
    StrobeRule rule_ = {DEFAULT_STROBE_CYCLES, DEFAULT_STROBE_CYCLES};
    BusCheck check_ = BusCheck::Strict;
    // The bus lines as last seen, and when they last changed (NEVER: not
    // since the reset, or at an untimed change).
    bool wrHigh_ = false, cd_ = false;
    uint32_t data_ = 0;
    uint64_t fellAt_ = NEVER, roseAt_ = NEVER, cdAt_ = NEVER, dataAt_ = NEVER;
    uint64_t lowSince_ = NEVER;  // WR low since this timed falling edge
    // The narrowest so far, NEVER cycles while there is none.
    Narrowest low_{NEVER}, high_{NEVER}, period_{NEVER};
    uint64_t lowLimit_ = NEVER, highLimit_ = NEVER;
    RuleBreaks breaks_;
    uint64_t lastBroken_ = NEVER;  // the falling edge of the pulse counted last
    char fault_[96];
};

// Only the changed port's lines can have moved. A pulse is timed from a
// falling edge seen at a timed change: the rising edge of WR turning into an
// output, or of the first pulse after an untimed change, is taken as it is.
// The edges' common case is two comparisons; whatever is narrower than the
// narrowest so far (a fault among it) is worked out out of line.
template <int P>
__attribute__((always_inline)) inline const char* Board::pinsMoved(const uint32_t* levels, uint64_t now) {
    if (__builtin_expect(observer_ != nullptr, 0))
        observe(levels, now);
    if constexpr (P == WR_PORT) {
        const bool wr = levels[WR_PORT] & WR_BIT;
        return wr == wrHigh_ ? nullptr : wr ? wrRose(levels, now) : wrFell(now);
    } else if constexpr (P == DATA_PORT) {
        const uint32_t data = levels[DATA_PORT] & DATA_PINS;
        if (data == data_)
            return nullptr;
        data_ = data;
        dataAt_ = now;
        return lowSince_ != NEVER && now != UNTIMED ? changedWhileLow(false, now) : nullptr;
    } else {
        static_assert(P == CD_PORT, "the bus has lines on ports 0-2 only");
        const bool cd = levels[CD_PORT] & CD_BIT;
        if (cd == cd_)
            return nullptr;
        cd_ = cd;
        cdAt_ = now;
        return lowSince_ != NEVER && now != UNTIMED ? changedWhileLow(true, now) : nullptr;
    }
}

__attribute__((always_inline)) inline void Board::latch(const uint32_t* levels) {
    const uint16_t word = static_cast<uint16_t>(levels[DATA_PORT] >> DATA_SHIFT);
    if (levels[CD_PORT] & CD_BIT)
        panel_->data(word);
    else
        panel_->select(word);
}

__attribute__((always_inline)) inline const char* Board::wrRose(const uint32_t* levels, uint64_t now) {
    wrHigh_ = true;
    latch(levels);
    const uint64_t fell = fellAt_;
    roseAt_ = now;
    lowSince_ = NEVER;
    // From an untimed edge the difference is past any narrowest but the
    // first, which rose() sorts out.
    return now - fell < lowLimit_ ? rose(now, fell) : nullptr;
}

__attribute__((always_inline)) inline const char* Board::wrFell(uint64_t now) {
    wrHigh_ = false;
    const uint64_t rose = roseAt_, fell = fellAt_;
    fellAt_ = lowSince_ = now;
    if (now == UNTIMED)
        return nullptr;
    // A line changed NEVER (UINT64_MAX) ago is now + 1 cycles before: settled.
    if ((now - rose < highLimit_) | (now - fell < period_.cycles) | (now - cdAt_ < STROBE_SETUP_CYCLES) |
        (now - dataAt_ < STROBE_SETUP_CYCLES))
        return this->fell(now, rose, fell);
    return nullptr;
}

}  // namespace fwemu
