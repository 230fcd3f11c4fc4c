#include "sim/window_title.h"

#include <stdio.h>

namespace sim {

std::string windowTitle(const TitleState& s) {
    std::string t = "globe-demo";
    if (s.stopped)
        t += " - stopped";
    else if (s.debugger == TitleState::Debugger::Halted)
        t += " - halted by GDB";
    else if (s.debugger == TitleState::Debugger::Running)
        t += " - running under GDB";
    else if (s.rewinding)
        t += " - rewinding";
    else if (s.paused)
        t += " - paused (Ctrl+N: one pass)";
    else if (s.rate >= 0)
        t += " - " + std::to_string(s.rate) + " passes/s";
    switch (s.pacing) {
    case TitleState::Pacing::None:
        break;
    case TitleState::Pacing::Device:
        t += " - paced by device time";
        break;
    case TitleState::Pacing::Rate:
        t += " - paced at " + std::to_string(s.rateLimit) + "/s";
        break;
    case TitleState::Pacing::Unlimited:
        t += " - no frame limit";
        break;
    }
    if (s.speedPercent >= 0) {
        char speed[48];
        snprintf(speed, sizeof speed, ", %lld.%02lld x real time", static_cast<long long>(s.speedPercent / 100),
                 static_cast<long long>(s.speedPercent % 100));
        t += speed;
    }
    if (s.recording)
        t += " - recording";
    switch (s.clock) {
    case machines::Machine::Clock::Host:
        t += " - band: host ms between passes";
        break;
    case machines::Machine::Clock::Stepped:
        t += " - band: --clock-step ms";
        break;
    case machines::Machine::Clock::Device:
        t += " - band: device frame ms (modelled)";
        break;
    }
    return t;
}

}  // namespace sim
