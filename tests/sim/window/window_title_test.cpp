// The window's title: the emulated time's speed first, the rate only when it
// was measured since the last pause, the run's state, the pacing and what the
// status band's number is; short enough for the window at 3x.
#include <gtest/gtest.h>

#include "sim/window_title.h"

namespace {

using Clock = machines::Machine::Clock;
using Pacing = sim::TitleState::Pacing;
using Debugger = sim::TitleState::Debugger;

sim::TitleState state(int64_t rate, Clock clock) {
    sim::TitleState s;
    s.rate = rate;
    s.clock = clock;
    return s;
}

TEST(WindowTitle, SaysTheSpeedTheStateAndTheBandsMeaning) {
    struct Case {
        sim::TitleState state;
        const char* title;
    };
    std::vector<Case> cases = {
        {state(60, Clock::Host), "globe-demo - 60 passes/s - band: host ms"},
        {state(-1, Clock::Host), "globe-demo - band: host ms"},  // not measured yet
        {state(0, Clock::Stepped), "globe-demo - 0 passes/s - band: step ms"},
    };
    auto add = [&](sim::TitleState s, const char* title) { cases.push_back({std::move(s), title}); };
    sim::TitleState s = state(60, Clock::Host);
    s.paused = true;
    add(s, "globe-demo - paused, Ctrl+N steps - band: host ms");
    s = state(60, Clock::Device);
    s.stopped = s.recording = true;
    add(s, "globe-demo - stopped - REC - band: device ms");
    // The pacing in force, and the emulated time's speed against real time
    // before everything else.
    s = state(66, Clock::Device);
    s.pacing = Pacing::Device;
    s.speedPercent = 100;
    add(s, "globe-demo - 1.00x real time - 66 passes/s, device pace - band: device ms");
    s = state(60, Clock::Device);
    s.pacing = Pacing::Rate;
    s.rateLimit = 60;
    s.speedPercent = 91;
    add(s, "globe-demo - 0.91x real time - 60 passes/s, paced 60/s - band: device ms");
    s = state(-1, Clock::Host);
    s.pacing = Pacing::Rate;
    s.rateLimit = 60;
    add(s, "globe-demo - paced 60/s - band: host ms");  // native: no emulated time
    // Backspace held: the passes go backwards, their rate is not told.
    s = state(60, Clock::Stepped);
    s.pacing = Pacing::Rate;
    s.rateLimit = 60;
    s.rewinding = true;
    add(s, "globe-demo - rewinding, paced 60/s - band: step ms");
    // --gdb: waiting for the first client, then the client in control.
    s = state(-1, Clock::Device);
    s.debugger = Debugger::Waiting;
    s.gdbAddress = "127.0.0.1:3333";
    add(s, "globe-demo - waiting for GDB on 127.0.0.1:3333 - band: device ms");
    s.debugger = Debugger::Halted;
    add(s, "globe-demo - halted by GDB - band: device ms");
    s = state(220, Clock::Device);
    s.debugger = Debugger::Running;
    s.speedPercent = 337;
    add(s, "globe-demo - 3.37x real time - running under GDB - band: device ms");
    for (const Case& c : cases)
        EXPECT_EQ(sim::windowTitle(c.state), c.title);
}

TEST(WindowTitle, FitsTheWindowAtThreeTimes) {
    // At 3x the window is 660 pixels wide; under openbox's default theme its
    // title bar showed 82 characters whole (and cut the old title's 100 in
    // the middle). The longest states, all at once: a speed of ten times
    // real time or more, a rate of three digits, the longest pacing,
    // recording.
    sim::TitleState s;
    s.clock = Clock::Device;
    s.rate = 999;
    s.speedPercent = 1234;
    s.recording = true;
    for (Pacing p : {Pacing::Device, Pacing::Rate, Pacing::Unlimited}) {
        s.pacing = p;
        s.rateLimit = 1000;
        const std::string t = sim::windowTitle(s);
        EXPECT_LE(t.size(), 82u) << t;
        EXPECT_EQ(t.find(" - 12.34x real time"), 10u) << "the speed right after the name: " << t;
    }
    s = {};
    s.clock = Clock::Device;
    s.debugger = Debugger::Waiting;
    s.gdbAddress = "127.0.0.1:65535";
    EXPECT_LE(sim::windowTitle(s).size(), 82u) << sim::windowTitle(s);
}

}  // namespace
