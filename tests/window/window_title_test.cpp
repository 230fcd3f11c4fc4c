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
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::windowTitle(c.state), c.title);
}

}  // namespace
