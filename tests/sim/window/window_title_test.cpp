// The window's title: the rate only when it was measured since the last
// pause, the run's state, and what the status band's number is.
#include <gtest/gtest.h>

#include "sim/window_title.h"

namespace {

using Clock = machines::Machine::Clock;

TEST(WindowTitle, SaysTheRateTheStateAndTheBandsMeaning) {
    const struct {
        sim::TitleState state;
        const char* title;
    } cases[] = {
        {{60, false, false, false, Clock::Host}, "globe-demo - 60 passes/s - band: host ms between passes"},
        {{-1, false, false, false, Clock::Host}, "globe-demo - band: host ms between passes"},  // not measured yet
        {{60, true, false, false, Clock::Host}, "globe-demo - paused (Ctrl+N: one pass) - band: host ms between passes"},
        {{60, false, true, true, Clock::Device}, "globe-demo - stopped - recording - band: device frame ms (modelled)"},
        {{0, false, false, true, Clock::Stepped}, "globe-demo - 0 passes/s - recording - band: --clock-step ms"},
        {{95, false, false, false, Clock::Device}, "globe-demo - 95 passes/s - band: device frame ms (modelled)"},
        // The pacing in force and the emulated time's speed against real time.
        {{.rate = 66, .clock = Clock::Device, .pacing = sim::TitleState::Pacing::Device, .speedPercent = 100},
         "globe-demo - 66 passes/s - paced by device time, 1.00 x real time - band: device frame ms (modelled)"},
        {{.rate = 60, .clock = Clock::Device, .pacing = sim::TitleState::Pacing::Rate, .rateLimit = 60,
          .speedPercent = 91},
         "globe-demo - 60 passes/s - paced at 60/s, 0.91 x real time - band: device frame ms (modelled)"},
        {{.rate = 120, .clock = Clock::Device, .pacing = sim::TitleState::Pacing::Unlimited, .speedPercent = 182},
         "globe-demo - 120 passes/s - no frame limit, 1.82 x real time - band: device frame ms (modelled)"},
        {{.rate = -1, .clock = Clock::Host, .pacing = sim::TitleState::Pacing::Rate, .rateLimit = 60},
         "globe-demo - paced at 60/s - band: host ms between passes"},  // native: no emulated time
        // Backspace held: the passes go backwards, their rate is not told.
        {{.rate = 60, .clock = Clock::Stepped, .pacing = sim::TitleState::Pacing::Rate, .rateLimit = 60,
          .rewinding = true},
         "globe-demo - rewinding - paced at 60/s - band: --clock-step ms"},
        {{.rate = -1, .clock = Clock::Device, .debugger = sim::TitleState::Debugger::Halted},
         "globe-demo - halted by GDB - band: device frame ms (modelled)"},
        // Under GDB's control nothing paces the run; its speed is still told.
        {{.rate = 220, .clock = Clock::Device, .debugger = sim::TitleState::Debugger::Running, .speedPercent = 337},
         "globe-demo - running under GDB, 3.37 x real time - band: device frame ms (modelled)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::windowTitle(c.state), c.title);
}

}  // namespace
