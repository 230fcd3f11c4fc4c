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
    // After a write that may have moved the WR line.
    void busCheck();

    Panel* panel_;
    uint32_t out_[PORTS];
    uint32_t dir_[PORTS];
    uint32_t mask_[PORTS];
    uint32_t in_[PORTS] = {0, 0, 0};
    bool wrHigh_ = false;
};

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
