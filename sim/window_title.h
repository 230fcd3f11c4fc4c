// The window's title: the pass rate, the state of the run, and what the
// number in the status band means for the machine that runs.
#pragma once

#include <stdint.h>

#include <string>

#include "machines/machine.h"

namespace sim {

struct TitleState {
    int64_t rate = -1;  // passes per second; < 0 while not measured (after a start or a pause)
    bool paused = false;
    bool stopped = false;  // the machine faulted
    bool recording = false;
    machines::Machine::Clock clock = machines::Machine::Clock::Host;
    // --gdb: no client yet (waiting at `gdbAddress`), or the client in control.
    enum class Debugger { None, Waiting, Halted, Running } debugger = Debugger::None;
    // What paces the passes (None: not said), and the emulated time's speed
    // against real time in hundredths (< 0: not known or no emulated time).
    enum class Pacing { None, Device, Rate, Unlimited } pacing = Pacing::None;
    int rateLimit = 0;
    int64_t speedPercent = -1;
    std::string gdbAddress;
    bool rewinding = false;  // Backspace held: the passes run backwards
};

// Short enough for a window at 3x (660 pixels) to show whole: the emulated
// time's speed first, then the run's state, the pacing, and what the status
// band's number is, e.g. "globe-demo - 1.00x real time - 66 passes/s,
// device pace - band: device ms".
std::string windowTitle(const TitleState& state);

}  // namespace sim
