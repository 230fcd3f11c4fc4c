/*
 * Builds the title from a TitleState and keeps nothing between calls. Speed comes first, then the
 * run state and pacing joined into one part, the recording mark, and last the unit of the band's
 * number. A part without a value is left out together with its separator.
 */
#include "sim/window_title.h"

#include <stdio.h>

namespace sim {

std::string windowTitle(const TitleState& s) {
    std::string t = "globe-demo";
    if (s.speedPercent >= 0) {
        char speed[48];
        // The speed is in hundredths, and %02 keeps a leading zero: 105 gives 1.05x.
        snprintf(speed, sizeof speed, " - %lld.%02lldx real time", static_cast<long long>(s.speedPercent / 100),
                 static_cast<long long>(s.speedPercent % 100));
        t += speed;
    }
    // The first match wins: a fault hides the debugger, and a debugger hides rewinding, pause and
    // rate.
    std::string state;
    if (s.stopped)
        state = "stopped";
    else if (s.debugger == TitleState::Debugger::Waiting)
        state = "waiting for GDB on " + s.gdbAddress;
    else if (s.debugger == TitleState::Debugger::Halted)
        state = "halted by GDB";
    else if (s.debugger == TitleState::Debugger::Running)
        state = "running under GDB";
    else if (s.rewinding)
        state = "rewinding";
    else if (s.paused)
        state = "paused, Ctrl+N steps";
    else if (s.rate >= 0)
        state = std::to_string(s.rate) + " passes/s";
    std::string pacing;
    switch (s.pacing) {
    case TitleState::Pacing::None:
        break;
    case TitleState::Pacing::Device:
        pacing = "device pace";
        break;
    case TitleState::Pacing::Rate:
        pacing = "paced " + std::to_string(s.rateLimit) + "/s";
        break;
    case TitleState::Pacing::Unlimited:
        pacing = "no limit";
        break;
    }
    // The comma appears only between two non-empty halves.
    if (!state.empty() || !pacing.empty())
        t += " - " + state + (!state.empty() && !pacing.empty() ? ", " : "") + pacing;
    if (s.recording)
        t += " - REC";
    switch (s.clock) {
    case machines::Machine::Clock::Host:
        t += " - band: host ms";
        break;
    case machines::Machine::Clock::Stepped:
        t += " - band: step ms";
        break;
    case machines::Machine::Clock::Device:
        t += " - band: device ms";
        break;
    }
    return t;
}

}  // namespace sim
