// What the simulator's front ends drive: the native build of the demo, or the
// firmware image on the emulated CPU. Both end in the same panel model.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "panel.h"

namespace sim {

// The device's buttons, one bit each, in the order of the press-script names.
enum ButtonBit : uint32_t {
    BTN_A = 1u << 0,
    BTN_B = 1u << 1,
    BTN_RESET = 1u << 2,
    BTN_FLASH = 1u << 3,
    BTN_UP = 1u << 4,
    BTN_DOWN = 1u << 5,
    BTN_LEFT = 1u << 6,
    BTN_RIGHT = 1u << 7,
};
using ButtonSet = uint32_t;

// How a pass ended: normally, or with the machine stopped by a fault.
struct PassResult {
    bool ok = true;
    std::string fault;  // one line, when !ok
};

class Machine {
public:
    virtual ~Machine() = default;

    // The buttons held down during the following passes. A rising edge on
    // Reset opens the engine's menu before the next pass; one on Flash
    // restarts the device before it.
    virtual void setButtons(ButtonSet held) = 0;

    // One trip of the engine loop.
    virtual PassResult runPass() = 0;

    virtual Panel& panel() = 0;

    // The clock the demo reads, in milliseconds (for statistics and titles).
    virtual int64_t clockNow() const = 0;

    // For --stats: one line about the pass just run; empty when the machine
    // keeps no such figures.
    virtual std::string passStats() { return {}; }

    // After the last pass: summary lines for --stats to `statsOut` (when not
    // null), and the files the machine writes itself (the firmware's profile).
    // False with one error line when one of them cannot be written.
    virtual bool finish(FILE* statsOut, std::string& error) {
        (void)statsOut;
        (void)error;
        return true;
    }
};

}  // namespace sim
