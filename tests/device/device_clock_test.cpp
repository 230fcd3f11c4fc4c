// The device clock's arithmetic and its reading of SysTick, run against a
// model of the counter and its interrupt.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/device/clock_math.h"

namespace {

using devclock::RELOAD;
constexpr uint64_t PERIOD = RELOAD + 1;  // counts from one interrupt to the next
constexpr uint64_t COUNTS_PER_MS = 48000;

TEST(DeviceClockMath, PartialMillisAtStatedCounts) {
    struct Case {
        uint32_t elapsed;
        uint32_t millis;
    };
    const Case cases[] = {
        {0, 0}, {511, 0}, {48127, 0}, {48128, 1}, {96000, 1}, {2400000, 49}, {4799999, 99},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devclock::partialMillis(c.elapsed), c.millis) << "elapsed " << c.elapsed;
}

// Over a whole period the divide-free form never goes back, is never ahead of
// the true milliseconds and lags them by less than one.
TEST(DeviceClockMath, PartialMillisTracksElapsedOverAPeriod) {
    uint32_t last = 0;
    for (uint32_t e = 0; e <= RELOAD; ++e) {
        const uint32_t ms = devclock::partialMillis(e);
        const uint32_t exact = e / COUNTS_PER_MS;
        ASSERT_GE(ms, last) << "elapsed " << e;
        ASSERT_LE(ms, exact) << "elapsed " << e;
        ASSERT_GE(ms + 1, exact) << "elapsed " << e;
        last = ms;
    }
}

// On the 12 MHz fallback the counter's reload is a quarter and each of its
// counts stands for four at 48 MHz, so the milliseconds come out the same.
TEST(DeviceClockMath, TwelveMegahertzCountsScaleToTheSameMillis) {
    const uint32_t reload = devclock::reloadFor(devclock::SHIFT_12MHZ);
    EXPECT_EQ(reload, 1199999u);
    struct Case {
        uint32_t cvr;
        uint32_t millis;
    };
    const Case cases[] = {
        {0, 0},                  // the first count of a period
        {reload, 0},             // one count in: 1/12 us
        {reload + 1 - 12000, 0}, // 12,000 counts: 1 ms less the divide-free lag
        {reload + 1 - 12036, 1},
        {600000, 49},            // half way: 50 ms less the lag
        {1, 99},                 // the last count of the period
    };
    for (const Case& c : cases) {
        const uint32_t elapsed = devclock::elapsedCounts(devclock::counterAt48MHz(c.cvr, devclock::SHIFT_12MHZ));
        EXPECT_EQ(devclock::partialMillis(elapsed), c.millis) << "CVR " << c.cvr;
    }
}

TEST(DeviceClockMath, CounterZeroStartsTheNextPeriod) {
    EXPECT_EQ(devclock::elapsedCounts(0), 0u);
    EXPECT_EQ(devclock::elapsedCounts(RELOAD), 1u);
    EXPECT_EQ(devclock::elapsedCounts(1), RELOAD);
    // The last count of a period and the tick it ends in: 99, then 100 + 0.
    EXPECT_EQ(devclock::partialMillis(devclock::elapsedCounts(1)), 99u);
}

// SysTick and its handler as the reader sees them. Every register access
// first lets `step` counts pass; a count that reaches 0 sets COUNTFLAG and
// raises the interrupt, which the core takes before an access once it is not
// masked and `lateBy` accesses have passed (the handler reads CSR, clearing
// the flag, and adds 100). The 64-bit tick count is read as two halves.
class SysTickModel {
public:
    uint64_t t = 0;  // counts since the counter was started
    uint64_t tickMillis = 0;
    uint32_t step = 1;
    int lateBy = 0;
    bool masked = false;

    uint64_t ticks() {
        const uint32_t lo = static_cast<uint32_t>(access([&] { return tickMillis; }));
        const uint32_t hi = static_cast<uint32_t>(access([&] { return tickMillis; }) >> 32);
        return (static_cast<uint64_t>(hi) << 32) | lo;
    }
    uint32_t counter() {
        return access([&] { return t % PERIOD == 0 ? 0u : static_cast<uint32_t>(RELOAD - (t - 1) % PERIOD); });
    }
    bool countFlag() {
        return access([&] {
            const bool f = flag_;
            flag_ = false;
            return f;
        });
    }

    void unmask() {
        masked = false;
        takeInterrupt();
    }
    // The true milliseconds at count t.
    static uint64_t trueMillis(uint64_t counts) { return counts / COUNTS_PER_MS; }

private:
    template <class F>
    auto access(F read) -> decltype(read()) {
        const uint64_t wrapsBefore = t / PERIOD;
        t += step;
        if (t / PERIOD != wrapsBefore) {
            flag_ = true;
            if (!pending_)
                age_ = 0;
            pending_ = true;
        }
        takeInterrupt();
        ++age_;
        return read();
    }
    void takeInterrupt() {
        if (pending_ && !masked && age_ >= lateBy) {
            pending_ = false;
            flag_ = false;
            tickMillis += devclock::TICK_MS;
        }
    }
    bool flag_ = false;
    bool pending_ = false;
    int age_ = 0;
};

struct Scenario {
    const char* name;
    uint32_t step;        // counts between two register accesses
    int lateBy;           // accesses between the wrap and the handler
    uint64_t startBefore; // counts before the first wrap at which reading starts
    int maskedCalls;      // calls made with interrupts masked, from the start
                          // (within one period: a second wrap would be lost)
    uint64_t ticksBase;   // tick count at the start (its high word about to change)
};

// Readings taken back to back across one or more wraps: each lies within the
// true milliseconds of its reading (a little behind, never ahead) and none is
// less than the one before.
TEST(DeviceClockReading, NeverGoesBackAndStaysOnTimeAcrossTicks) {
    const Scenario scenarios[] = {
        {"every count, handler at once", 1, 0, 40, 0, 0},
        {"a few counts per access", 7, 0, 300, 0, 0},
        {"handler one access late", 3, 1, 60, 0, 0},
        {"handler three accesses late", 5, 3, 200, 0, 0},
        {"large steps, many wraps", 400003, 0, 2000000, 0, 0},
        {"large steps, handler late", 400003, 2, 2000000, 0, 0},
        {"masked across the wrap, then unmasked", 11, 0, 500, 40, 0},
        {"masked, large steps", 150001, 0, 1000000, 4, 0},
        {"tick count crossing 2^32", 1, 0, 40, 0, 0xFFFFFF9Cull},
        {"tick count crossing 2^32, handler late", 2, 2, 40, 0, 0xFFFFFF9Cull},
    };
    const int64_t bootTime = 1234000;
    for (const Scenario& s : scenarios) {
        for (uint64_t offset = 0; offset < 24; ++offset) {
            SysTickModel hw;
            hw.step = s.step;
            hw.lateBy = s.lateBy;
            hw.tickMillis = s.ticksBase;
            // Start offset counts further into the first period, before its end.
            hw.t = PERIOD - s.startBefore + offset;
            const uint64_t base = s.ticksBase;
            devclock::PendingPeriod pending;
            hw.masked = s.maskedCalls > 0;
            int64_t last = INT64_MIN;
            for (int call = 0; call < 200; ++call) {
                if (call == s.maskedCalls && hw.masked)
                    hw.unmask();
                const uint64_t from = hw.t;
                const int64_t ms = devclock::readMillis(hw, bootTime, pending);
                const uint64_t to = hw.t;
                const std::string where = std::string(s.name) + ", offset " + std::to_string(offset) +
                                          ", call " + std::to_string(call);
                ASSERT_GE(ms, last) << where;
                const int64_t low = bootTime + static_cast<int64_t>(base + SysTickModel::trueMillis(from)) - 1;
                const int64_t high = bootTime + static_cast<int64_t>(base + SysTickModel::trueMillis(to));
                ASSERT_GE(ms, low) << where;
                ASSERT_LE(ms, high) << where;
                last = ms;
            }
        }
    }
}

// The handler adding its period in the middle of a reading makes the reader
// take it again: the value comes from one consistent reading.
TEST(DeviceClockReading, RetriesWhenTheHandlerRunsDuringTheReading) {
    devclock::PendingPeriod pending;
    uint64_t ms = 0;
    const devclock::Reading torn{500, 1, false, RELOAD, 600};
    EXPECT_FALSE(devclock::resolve(torn, pending, ms));
    const devclock::Reading afterWrap{600, RELOAD, false, RELOAD - 5, 600};
    ASSERT_TRUE(devclock::resolve(afterWrap, pending, ms));
    EXPECT_EQ(ms, 600u);
}

// Interrupts masked: the flag is seen once, and the period stays counted at
// the next readings until the handler has added it.
TEST(DeviceClockReading, PendingPeriodCountsUntilTheHandlerAddsIt) {
    devclock::PendingPeriod pending;
    uint64_t ms = 0;
    ASSERT_TRUE(devclock::resolve({700, 2, true, RELOAD - 100, 700}, pending, ms));
    EXPECT_EQ(ms, 800u);
    ASSERT_TRUE(devclock::resolve({700, RELOAD - 200000, false, RELOAD - 200001, 700}, pending, ms));
    EXPECT_EQ(ms, 804u);
    // The handler has run: the tick count now holds the period.
    ASSERT_TRUE(devclock::resolve({800, RELOAD - 300000, false, RELOAD - 300001, 800}, pending, ms));
    EXPECT_EQ(ms, 806u);
}

}  // namespace
