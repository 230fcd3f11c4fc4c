// The frame limiter's schedule and the passes-per-second meter, on a made-up
// clock.
#include <gtest/gtest.h>

#include <vector>

#include "frontend/pacer.h"
#include "frontend/window_layout.h"

namespace {

using frontend::NS_PER_SECOND;
constexpr int64_t MS = 1000000;

// Runs `passes` passes that each take `work` ns, starting at `t`, and returns
// when each started. The clock only moves by the work and the waits.
std::vector<int64_t> startsOf(frontend::Pacer& pacer, int64_t& t, int passes, int64_t work) {
    std::vector<int64_t> starts;
    for (int i = 0; i < passes; ++i) {
        const int64_t s = pacer.nextStart(t);
        EXPECT_GE(s, t) << "a start is never in the past";
        starts.push_back(s);
        t = s + work;
    }
    return starts;
}

TEST(Pacer, SixtyASecondOnTheDot) {
    frontend::Pacer pacer(60);
    int64_t t = 5 * NS_PER_SECOND + 123;
    const auto starts = startsOf(pacer, t, 181, 3 * MS);
    // 60 passes later is exactly one second later, with no drift over three
    // seconds even though 1/60 s is no whole number of nanoseconds.
    EXPECT_EQ(starts[60] - starts[0], NS_PER_SECOND);
    EXPECT_EQ(starts[180] - starts[0], 3 * NS_PER_SECOND);
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], 16666666) << i;
        EXPECT_LE(starts[i] - starts[i - 1], 16666667) << i;
    }
}

TEST(Pacer, SlightlyLatePassesKeepTheSchedule) {
    frontend::Pacer pacer(50);  // 20 ms
    int64_t t = 0;
    startsOf(pacer, t, 1, 0);  // schedule from 0
    EXPECT_EQ(pacer.nextStart(25 * MS), 25 * MS) << "5 ms late: start at once";
    EXPECT_EQ(pacer.nextStart(26 * MS), 40 * MS) << "the next one is back on the 20 ms grid";
    EXPECT_EQ(pacer.nextStart(75 * MS), 75 * MS) << "15 ms late: still within one period";
    EXPECT_EQ(pacer.nextStart(76 * MS), 80 * MS);
}

TEST(Pacer, AStallResyncsInsteadOfCatchingUp) {
    frontend::Pacer pacer(60);
    int64_t t = 0;
    startsOf(pacer, t, 10, 1 * MS);
    // One pass takes a whole second (the window was dragged, the host slept).
    t += NS_PER_SECOND;
    const int64_t stalledUntil = t;
    const auto after = startsOf(pacer, t, 30, 1 * MS);
    EXPECT_EQ(after[0], stalledUntil) << "the first pass after the stall starts at once";
    // No burst of back-to-back passes to make up the lost second: every pass
    // after the stall is a full period after the one before.
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_GE(after[i] - after[i - 1], 16666666) << i;
}

TEST(Pacer, ResyncStartsANewScheduleNow) {
    frontend::Pacer pacer(10);  // 100 ms
    int64_t t = 0;
    startsOf(pacer, t, 3, 0);  // 0, 100, 200 ms
    pacer.resync();
    EXPECT_EQ(pacer.nextStart(210 * MS), 210 * MS) << "after a pause the first pass starts at once";
    EXPECT_EQ(pacer.nextStart(220 * MS), 310 * MS) << "and the next a period after it";
}

TEST(Pacer, NoLimit) {
    for (int rate : {0, -5}) {
        frontend::Pacer pacer(rate);
        for (int64_t t : {int64_t{0}, int64_t{0}, int64_t{1}, 7 * MS})
            EXPECT_EQ(pacer.nextStart(t), t) << rate;
    }
}

TEST(RateMeter, CountsPassesPerSecond) {
    frontend::RateMeter meter;
    int ready = 0;
    for (int64_t i = 0; i <= 120; ++i)
        ready += meter.pass(i * NS_PER_SECOND / 60);
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(meter.perSecond(), 60);
    // After a pause: 20 passes in 1.04 s, 19.2 a second, rounded.
    const int64_t t = 2 * NS_PER_SECOND;
    meter.restart();
    meter.pass(t);
    for (int i = 1; i <= 19; ++i)
        EXPECT_FALSE(meter.pass(t + i * 52 * MS)) << i;
    EXPECT_TRUE(meter.pass(t + 20 * 52 * MS));
    EXPECT_EQ(meter.perSecond(), 19);
}

TEST(WindowLayout, WholeMultiplesCentred) {
    struct Case {
        int w, h;
        frontend::PanelRect want;
    };
    const Case cases[] = {
        {660, 528, {0, 0, 660, 528, 3}},        // the default window, exactly 3x
        {700, 528, {20, 0, 660, 528, 3}},       // wider: bars left and right
        {660, 600, {0, 36, 660, 528, 3}},       // taller: bars top and bottom
        {879, 703, {109, 87, 660, 528, 3}},     // one pixel short of 4x in both
        {1280, 1024, {90, 72, 1100, 880, 5}},   // a full screen
        {1920, 1080, {300, 12, 1320, 1056, 6}}, // limited by the height
        {220, 176, {0, 0, 220, 176, 1}},
        {100, 100, {-60, -38, 220, 176, 1}},    // too small: 1x, centred and clipped
    };
    for (const Case& c : cases) {
        const frontend::PanelRect r = frontend::panelPlacement(c.w, c.h);
        EXPECT_EQ(r.x, c.want.x) << c.w << "x" << c.h;
        EXPECT_EQ(r.y, c.want.y) << c.w << "x" << c.h;
        EXPECT_EQ(r.w, c.want.w) << c.w << "x" << c.h;
        EXPECT_EQ(r.h, c.want.h) << c.w << "x" << c.h;
        EXPECT_EQ(r.scale, c.want.scale) << c.w << "x" << c.h;
    }
}

TEST(DevicePacer, StartsWhenRealTimeCatchesUpWithTheDevice) {
    // Passes of 15, 15 and 40 ms of device time, each taking 5 ms of host
    // time: each starts when the one before has lasted its device time.
    frontend::DevicePacer pacer;
    const int64_t t0 = 7 * NS_PER_SECOND;
    const struct {
        int64_t now, device, start;
    } steps[] = {
        {t0, 1000 * MS, t0},                            // the schedule begins
        {t0 + 5 * MS, 1015 * MS, t0 + 15 * MS},         // early: wait
        {t0 + 20 * MS, 1030 * MS, t0 + 30 * MS},
        {t0 + 35 * MS, 1070 * MS, t0 + 70 * MS},
        {t0 + 150 * MS, 1085 * MS, t0 + 150 * MS},      // 65 ms late: kept, at once
        {t0 + 155 * MS, 1100 * MS, t0 + 155 * MS},      // still behind the schedule
        {t0 + 400 * MS, 1115 * MS, t0 + 400 * MS},      // a stall: a new schedule from here
        {t0 + 405 * MS, 1130 * MS, t0 + 415 * MS},
    };
    for (const auto& s : steps)
        EXPECT_EQ(pacer.nextStart(s.now, s.device), s.start) << "at " << (s.now - t0) / MS << " ms";
    pacer.resync();
    EXPECT_EQ(pacer.nextStart(t0 + 500 * MS, 2000 * MS), t0 + 500 * MS);
    EXPECT_EQ(pacer.nextStart(t0 + 501 * MS, 2015 * MS), t0 + 515 * MS);
}

}  // namespace
