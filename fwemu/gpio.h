// The GPIO port block with the LCD bus decoded from its pins, and the pin
// interrupts.
//
// Each register access returns nullptr, or the reason it has no model (the
// emulator then stops the run as a fault would). A write given its cycle
// also has the LCD bus held to the panel's strobe rule
// (panel/strobe_rule.h): a WR pulse or gap too short, CD or the data lines
// changed in the cycle WR falls or while it is low, is refused the same way.
// The rule's width is the image's (setCheck); the check can also only count
// what breaks the rule (warn) or be left off.
#pragma once

#include <stdint.h>

#include "panel/panel.h"
#include "panel/strobe_rule.h"

class StateReader;
class StateWriter;

namespace fwemu {

// What a write that breaks the strobe rule does: stop the run (the
// default), let it go on and count it, or nothing.
enum class BusCheck : uint8_t { Strict, Warn, Off };
// Told of the LCD bus lines (CD, WR, D0-D15) at each write that may have
// moved one, with the write's cycle (Gpio::UNTIMED when it has none): a
// waveform's writer.
class BusObserver {
public:
    virtual void busLines(uint64_t now, bool cd, bool wr, uint16_t data) = 0;

protected:
    ~BusObserver() = default;
};

class Gpio {
public:
    static constexpr int PORTS = 3;

    // A write whose cycle is not known: the bus's timing goes unchecked.
    static constexpr uint64_t UNTIMED = UINT64_MAX;

    // `pc`, where given, holds the address of the instruction that writes;
    // the narrowest strobe figures are kept with it.
    explicit Gpio(Panel& panel, const uint32_t* pc = nullptr) : panel_(&panel), pc_(pc) { reset(); }

    // Directions, outputs and masks as after a reset; the levels driven from
    // outside (the buttons) stay.
    void reset();

    // `offset` from the start of the port block; `now` the cycle in which
    // the store takes effect (for a store instruction its last).
    const char* read(uint32_t offset, uint32_t& value) const;
    const char* write(uint32_t offset, uint32_t value, uint64_t now = UNTIMED);
    // Whether a write at `offset` reaches a register (write() then succeeds).
    static bool writable(uint32_t offset);

    // The levels driven from outside on the port's input pins.
    void setInputs(int port, uint32_t levels);
    uint32_t inputs(int port) const { return in_[port]; }

    // Where the bus writes go.
    Panel& panel() const { return *panel_; }

    // Who is told of the bus lines (nullptr: nobody).
    void setObserver(BusObserver* observer) { observer_ = observer; }

    // What each pin of the port reads: its output where it is an output.
    uint32_t levels(int port) const { return (out_[port] & dir_[port]) | (in_[port] & ~dir_[port]); }

    // The narrowest WR timings of the run's timed writes, in cycles, each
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

    // The rule the timed writes are held to (the default's until set) and
    // what a write that breaks it does. Kept over reset() and loadState():
    // it comes with the image, not the run.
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

    // The ports and the bus lines as last seen, with their edges' times
    // and the narrowest figures (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    // The LCD bus lines (port, bit).
    static constexpr uint32_t CD_BIT = 1u << 2;   // port 0
    static constexpr uint32_t WR_BIT = 1u << 12;  // port 1
    static constexpr int DATA_SHIFT = 3;          // D0-D15 are port 2 pins 3-18
    static constexpr uint32_t DATA_PINS = 0xFFFFu << DATA_SHIFT;
    static constexpr uint64_t NEVER = UNTIMED;  // no timed edge yet

    // Register offsets within the port block.
    static constexpr uint32_t BYTE_PINS = 0x0000;  // + 0x20 * port + pin
    static constexpr uint32_t WORD_PINS = 0x1000;  // + 0x80 * port + 4 * pin
    static constexpr uint32_t DIR = 0x2000, MASK = 0x2080, PIN = 0x2100, MPIN = 0x2180, SET = 0x2200, CLR = 0x2280,
                              NOT = 0x2300;

    // The port of a register among DIR ... NOT at `off`, or -1.
    static int portRegister(uint32_t off) {
        return off < DIR || off >= NOT + 4 * PORTS || (off & 0x7F) >= 4 * PORTS || (off & 3) ? -1
                                                                                              : static_cast<int>((off & 0x7F) / 4);
    }

    // After a write to port `p`, whose bus line may have moved: at WR's
    // rising edge the controller latches the word; a timed write has its
    // edges checked.
    const char* linesMoved(int p, uint64_t now);
    const char* wrRose(uint64_t now);
    const char* wrFell(uint64_t now);
    __attribute__((noinline)) void latch();
    __attribute__((noinline)) void observe(uint64_t now) const;
    // The rare paths, out of line: an edge that may make a narrowest figure
    // or break the rule, given the edges before it.
    const char* rose(uint64_t now, uint64_t fell);
    const char* fell_(uint64_t now, uint64_t rose, uint64_t fell);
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
    uint32_t out_[PORTS];
    uint32_t dir_[PORTS];
    uint32_t mask_[PORTS];
    uint32_t in_[PORTS] = {0, 0, 0};
    // The bus lines as last seen, and when they last changed (NEVER: not
    // since the reset, or at an untimed write).
    bool wrHigh_ = false, cd_ = false;
    uint32_t data_ = 0;
    uint64_t fellAt_ = NEVER, roseAt_ = NEVER, cdAt_ = NEVER, dataAt_ = NEVER;
    uint64_t lowSince_ = NEVER;  // WR low since this timed falling edge
    // The narrowest so far, NEVER cycles while there is none.
    Narrowest low_{NEVER}, high_{NEVER}, period_{NEVER};
    uint64_t lowLimit_ = NEVER, highLimit_ = NEVER;
    StrobeRule rule_ = {DEFAULT_STROBE_CYCLES, DEFAULT_STROBE_CYCLES};
    BusCheck check_ = BusCheck::Strict;
    RuleBreaks breaks_;
    uint64_t lastBroken_ = NEVER;  // the falling edge of the pulse counted last
    char fault_[96];
};

inline const char* const NO_GPIO_REGISTER = "no GPIO register here";

// Writes are inline: the blocks the emulator does in one go make one for
// each store of the firmware's LCD routines.
inline bool Gpio::writable(uint32_t off) {
    if (off < BYTE_PINS + 0x20 * PORTS || (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS))
        return true;
    return portRegister(off) >= 0;
}

__attribute__((always_inline)) inline const char* Gpio::write(uint32_t off, uint32_t v, uint64_t now) {
    // The port registers first: the LCD routines' stores are all to them.
    if (off - DIR < NOT + 0x80 - DIR) {
        if ((off & 0x7F) >= 4 * PORTS || (off & 3))
            return NO_GPIO_REGISTER;
        const int p = static_cast<int>((off & 0x7F) / 4);
        switch (off & ~0x7Fu) {
        case DIR:
            dir_[p] = v;
            break;
        case MASK:
            mask_[p] = v;
            return nullptr;
        case PIN:
            out_[p] = v;
            break;
        case MPIN:
            out_[p] = (out_[p] & mask_[p]) | (v & ~mask_[p]);
            break;
        case SET:
            out_[p] |= v;
            break;
        case CLR:
            out_[p] &= ~v;
            break;
        default:  // NOT
            out_[p] ^= v;
            break;
        }
        return linesMoved(p, now);
    }
    if (off < BYTE_PINS + 0x20 * PORTS) {
        const uint32_t bit = 1u << (off % 0x20);
        uint32_t& o = out_[off / 0x20];
        o = (v & 1u) ? (o | bit) : (o & ~bit);
        return linesMoved(static_cast<int>(off / 0x20), now);
    }
    if (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS) {
        const uint32_t q = off - WORD_PINS;
        const uint32_t bit = 1u << (q % 0x80 / 4);
        uint32_t& o = out_[q / 0x80];
        o = v ? (o | bit) : (o & ~bit);
        return linesMoved(static_cast<int>(q / 0x80), now);
    }
    return NO_GPIO_REGISTER;
}

// The controller takes the word on the bus at each rising edge of WR: a
// register number while CD is low, data while it is high.
// Only the written port's lines can have moved. A pulse is timed from a
// falling edge seen at a timed write: the rising edge of WR turning into an
// output, or of the first pulse after an untimed write, is taken as it is.
// The edges' common case is two comparisons; whatever is narrower than the
// narrowest so far (a fault among it) is worked out out of line.
inline const char* Gpio::linesMoved(int p, uint64_t now) {
    if (__builtin_expect(observer_ != nullptr, 0))
        observe(now);
    if (p == 1) {
        const bool wr = levels(1) & WR_BIT;
        return wr == wrHigh_ ? nullptr : wr ? wrRose(now) : wrFell(now);
    }
    if (p == 2) {
        const uint32_t data = levels(2) & DATA_PINS;
        if (data == data_)
            return nullptr;
        data_ = data;
        dataAt_ = now;
        return lowSince_ != NEVER && now != UNTIMED ? changedWhileLow(false, now) : nullptr;
    }
    const bool cd = levels(0) & CD_BIT;
    if (cd == cd_)
        return nullptr;
    cd_ = cd;
    cdAt_ = now;
    return lowSince_ != NEVER && now != UNTIMED ? changedWhileLow(true, now) : nullptr;
}

inline const char* Gpio::wrRose(uint64_t now) {
    wrHigh_ = true;
    latch();
    const uint64_t fell = fellAt_;
    roseAt_ = now;
    lowSince_ = NEVER;
    // From an untimed edge the difference is past any narrowest but the
    // first, which rose() sorts out.
    return now - fell < lowLimit_ ? rose(now, fell) : nullptr;
}

inline const char* Gpio::wrFell(uint64_t now) {
    wrHigh_ = false;
    const uint64_t rose = roseAt_, fell = fellAt_;
    fellAt_ = lowSince_ = now;
    if (now == UNTIMED)
        return nullptr;
    // A line changed NEVER (UINT64_MAX) ago is now + 1 cycles before: settled.
    if ((now - rose < highLimit_) | (now - fell < period_.cycles) | (now - cdAt_ < STROBE_SETUP_CYCLES) |
        (now - dataAt_ < STROBE_SETUP_CYCLES))
        return fell_(now, rose, fell);
    return nullptr;
}

// The eight pin interrupts: PINTSELk picks a pin of port 0 (0-23) or port 1
// (24 + pin, 24-55); interrupt k is NVIC IRQ k. Edge mode only. The field is
// six bits wide and keeps what is written; a selection past port 1's last
// pin (56-63) names no pin, and that channel sees no edges.
class PinInterrupts {
public:
    static constexpr int CHANNELS = 8;
    static constexpr uint32_t PINS = 24 + 32;

    PinInterrupts() { reset(); }
    void reset();

    const char* read(uint32_t offset, uint32_t& value) const;
    const char* write(uint32_t offset, uint32_t value);
    // Whether a write at `offset` reaches a register (write() then succeeds).
    static bool writable(uint32_t offset);

    uint32_t select(int k) const { return select_[k]; }
    void setSelect(int k, uint32_t pin) { select_[k] = pin & 0x3F; }

    // Ports 0 and 1 went from `before` to `after`: the IRQs that the edges
    // made pending, bit k for interrupt k.
    uint32_t inputsChanged(const uint32_t before[2], const uint32_t after[2]);

    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    uint32_t select_[CHANNELS];
    uint32_t isel_ = 0, ienr_ = 0, ienf_ = 0, rise_ = 0, fall_ = 0;
};

}  // namespace fwemu
