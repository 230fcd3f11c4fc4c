// The GPIO port block and the pin interrupts.
//
// Each register access returns nullptr, or the reason it has no model (the
// emulator then stops the run as a fault would). A write that may move a
// port's pins reports them to the board (fwemu/board.h), which holds the LCD
// bus on them to the strobe rule and refuses a write that breaks it the same
// way.
#pragma once

#include <stdint.h>

#include "fwemu/board.h"

class StateReader;
class StateWriter;

namespace fwemu {

class Gpio {
public:
    static constexpr int PORTS = Board::PORTS;

    // A write whose cycle is not known: the bus's timing goes unchecked.
    static constexpr uint64_t UNTIMED = Board::UNTIMED;

    explicit Gpio(Board& board) : board_(&board) { reset(); }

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

    // What each pin of the port reads: its output where it is an output.
    uint32_t levels(int port) const { return level_[port]; }

    // The board the pins are wired to, and through it the panel.
    Board& board() const { return *board_; }
    Panel& panel() const { return board_->panel(); }
    using Narrowest = Board::Narrowest;
    using StrobeFigures = Board::StrobeFigures;
    StrobeFigures narrowest() const { return board_->narrowest(); }

    // The board's bus check and its observer, named here as well, for
    // callers that know the pins rather than the board.
    void setObserver(BusObserver* observer) { board_->setObserver(observer); }
    void setCheck(StrobeRule rule, BusCheck check) { board_->setCheck(rule, check); }
    StrobeRule rule() const { return board_->rule(); }
    BusCheck check() const { return board_->check(); }
    using RuleBreaks = Board::RuleBreaks;
    const RuleBreaks& ruleBreaks() const { return board_->ruleBreaks(); }

    // A chain of bus writes (Board::chainFits): each word a store to
    // `dataAt` (an offset in the block), one of `fellValue` to `fellAt` and
    // one of `roseValue` to `roseAt`. It fits where those are port 2's
    // masked pins and port 1's CLR and SET, both values hold WR's bit, WR
    // is an output and the board sees every edge pass.
    bool chainFits(uint32_t dataAt, uint32_t fellAt, uint32_t roseAt, uint32_t fellValue, uint32_t roseValue,
                   const Board::ChainWord& first, const Board::ChainLimits& within, uint64_t start) const;
    // Such a chain's `n` words, `values` those stored to the data lines:
    // the ports and the board end as the stores one by one leave them.
    void chainWrite(const uint32_t* values, uint32_t n, uint32_t fellValue, uint32_t roseValue,
                    const Board::ChainWord* words, uint64_t start);

    // The ports, with the board's bus lines within (emulator_state.cpp):
    // loadState restores the bus lines into `board`.
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r, Board& board);

private:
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

    // Port P's outputs are now `out`: its levels follow, and the board hears
    // of them.
    template <int P>
    __attribute__((always_inline)) const char* outputs(uint32_t out, uint64_t now);
    const char* writeRegister(uint32_t off, uint32_t v, uint64_t now);
    // Port p's levels worked out again from its registers and inputs.
    uint32_t settle(int p) { return level_[p] = (out_[p] & dir_[p]) | (in_[p] & ~dir_[p]); }

    Board* board_;
    uint32_t out_[PORTS];
    uint32_t dir_[PORTS];
    uint32_t mask_[PORTS];
    uint32_t in_[PORTS] = {0, 0, 0};
    // What each port's pins read: the outputs where they are outputs, the
    // inputs elsewhere; kept as each write makes them, so that neither the
    // board nor a read works them out again.
    uint32_t level_[PORTS] = {0, 0, 0};
};

inline const char* const NO_GPIO_REGISTER = "no GPIO register here";

// Writes are inline: the blocks the emulator does in one go make one for
// each store of the firmware's LCD routines.
inline bool Gpio::writable(uint32_t off) {
    if (off < BYTE_PINS + 0x20 * PORTS || (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS))
        return true;
    return portRegister(off) >= 0;
}

template <int P>
__attribute__((always_inline)) inline const char* Gpio::outputs(uint32_t out, uint64_t now) {
    out_[P] = out;
    level_[P] = (out & dir_[P]) | (in_[P] & ~dir_[P]);
    return board_->pinsMoved<P>(level_, now);
}

// The LCD bus's three stores first, each with its port known: WR high
// (port 1 SET), WR low (port 1 CLR), the data lines (port 2's masked
// pins). The new output is worked out in a register and the port's levels
// from it, so nothing is read back from where it was just stored.
__attribute__((always_inline)) inline const char* Gpio::write(uint32_t off, uint32_t v, uint64_t now) {
    if (off == SET + 4 * Board::WR_PORT)
        return outputs<Board::WR_PORT>(out_[Board::WR_PORT] | v, now);
    if (off == CLR + 4 * Board::WR_PORT)
        return outputs<Board::WR_PORT>(out_[Board::WR_PORT] & ~v, now);
    if (off == MPIN + 4 * Board::DATA_PORT) {
        const uint32_t mask = mask_[Board::DATA_PORT];
        return outputs<Board::DATA_PORT>((out_[Board::DATA_PORT] & mask) | (v & ~mask), now);
    }
    return writeRegister(off, v, now);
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
