// The GPIO port block with the LCD bus decoded from its pins, and the pin
// interrupts.
//
// Each register access returns nullptr, or the reason it has no model (the
// emulator then stops the run as a fault would).
#pragma once

#include <stdint.h>

#include "panel/panel.h"

namespace fwemu {

class Gpio {
public:
    static constexpr int PORTS = 3;

    explicit Gpio(Panel& panel) : panel_(&panel) { reset(); }

    // Directions, outputs and masks as after a reset; the levels driven from
    // outside (the buttons) stay.
    void reset();

    // `offset` from the start of the port block.
    const char* read(uint32_t offset, uint32_t& value) const;
    const char* write(uint32_t offset, uint32_t value);
    // Whether a write at `offset` reaches a register (write() then succeeds).
    static bool writable(uint32_t offset);

    // The levels driven from outside on the port's input pins.
    void setInputs(int port, uint32_t levels);
    uint32_t inputs(int port) const { return in_[port]; }

    // Where the bus writes go (the emulator points them elsewhere while it
    // replays a pass).
    void setPanel(Panel& panel) { panel_ = &panel; }
    Panel& panel() const { return *panel_; }

    // What each pin of the port reads: its output where it is an output.
    uint32_t levels(int port) const { return (out_[port] & dir_[port]) | (in_[port] & ~dir_[port]); }

private:
    // The LCD bus lines (port, bit).
    static constexpr uint32_t CD_BIT = 1u << 2;   // port 0
    static constexpr uint32_t WR_BIT = 1u << 12;  // port 1
    static constexpr int DATA_SHIFT = 3;          // D0-D15 are port 2 pins 3-18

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

    // After a write that may have moved the WR line; at its rising edge the
    // controller latches the word.
    void busCheck();
    __attribute__((noinline)) void latch();

    Panel* panel_;
    uint32_t out_[PORTS];
    uint32_t dir_[PORTS];
    uint32_t mask_[PORTS];
    uint32_t in_[PORTS] = {0, 0, 0};
    bool wrHigh_ = false;
};

inline const char* const NO_GPIO_REGISTER = "no GPIO register here";

// Writes are inline: the blocks the emulator does in one go make one for
// each store of the firmware's LCD routines.
inline bool Gpio::writable(uint32_t off) {
    if (off < BYTE_PINS + 0x20 * PORTS || (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS))
        return true;
    return portRegister(off) >= 0;
}

__attribute__((always_inline)) inline const char* Gpio::write(uint32_t off, uint32_t v) {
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
        if (p == 1)
            busCheck();
        return nullptr;
    }
    if (off < BYTE_PINS + 0x20 * PORTS) {
        const uint32_t bit = 1u << (off % 0x20);
        uint32_t& o = out_[off / 0x20];
        o = (v & 1u) ? (o | bit) : (o & ~bit);
        busCheck();
        return nullptr;
    }
    if (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS) {
        const uint32_t q = off - WORD_PINS;
        const uint32_t bit = 1u << (q % 0x80 / 4);
        uint32_t& o = out_[q / 0x80];
        o = v ? (o | bit) : (o & ~bit);
        busCheck();
        return nullptr;
    }
    return NO_GPIO_REGISTER;
}

// The controller takes the word on the bus at each rising edge of WR: a
// register number while CD is low, data while it is high.
__attribute__((always_inline)) inline void Gpio::busCheck() {
    const bool wr = levels(1) & WR_BIT;
    if (wr && !wrHigh_)
        latch();
    wrHigh_ = wr;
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

private:
    uint32_t select_[CHANNELS];
    uint32_t isel_ = 0, ienr_ = 0, ienf_ = 0, rise_ = 0, fall_ = 0;
};

}  // namespace fwemu
