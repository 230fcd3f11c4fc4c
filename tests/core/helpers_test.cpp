// Main's colour and range helpers.
#include <stdio.h>

#include "tests/support/demo_fixture.h"

namespace {

using Helpers = DemoFixture;

// R takes raw 256ths and F whole numbers: R(256) equals F(1).
SFixed R(int32_t raw) { return SFixed::fromRaw(raw); }
SFixed F(int32_t n) { return SFixed(n); }

TEST_F(Helpers, AbsIncludingTheMostNegative) {
    // The negation of INT32_MIN wraps to itself, so this result stays negative.
    EXPECT_EQ(demo->abs(R(INT32_MIN)).raw(), INT32_MIN);
    EXPECT_EQ(demo->abs(R(-1)).raw(), 1);
    EXPECT_EQ(demo->abs(R(77)).raw(), 77);
    EXPECT_EQ(demo->abs(R(0)).raw(), 0);
}

TEST_F(Helpers, ModFloorsExceptJustBelowAWholeQuotient) {
    struct Case {
        SFixed a, b;
        int32_t expected;
    };
    // The results fit a - floor(a / b) * b with the quotient truncated to 256ths first. -2 / 360
    // is raw -1.4, cut to -1, whose floor is -1: 358. -1 / 360 is raw -0.7, cut to 0, so -1 stays
    // as it is. A zero divisor returns a unchanged.
    const Case cases[] = {
        {F(-60), F(360), F(300).raw()},  {F(725), F(360), F(5).raw()},    {R(1920), F(2), R(384).raw()},
        {F(-1), F(360), F(-1).raw()},    {F(-361), F(360), F(-1).raw()},  {F(-2), F(360), F(358).raw()},
        {R(-360), F(360), R(91800).raw()}, {F(360), F(360), 0},           {F(-360), F(360), 0},
        {F(3), R(0), F(3).raw()},        {F(-3), R(0), F(-3).raw()},      {F(5), F(-3), F(-1).raw()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(demo->mod(c.a, c.b).raw(), c.expected) << c.a.raw() << " mod " << c.b.raw();
}

TEST_F(Helpers, MidIsTheMedianInBothOverloads) {
    const int32_t cases[][4] = {{1, 5, 3, 3}, {5, 1, 3, 3}, {3, 5, 1, 3}, {3, 3, 1, 3},
                                {0, -7, 10, 0}, {0, 15, 10, 10}, {INT32_MIN, INT32_MAX, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(demo->mid(c[0], c[1], c[2]), c[3]);
        EXPECT_EQ(demo->mid(R(c[0]), R(c[1]), R(c[2])).raw(), c[3]);
    }
}

TEST_F(Helpers, HslGivesTheWorkedColours) {
    struct Case {
        SFixed h, s, l;
        int32_t rgb;
    };
    const SFixed one = R(256), half = R(128);
    // Channels round to the nearest RGB565 step: half saturation at hue 0 makes red 0.75 and the
    // others 0.25, so 23, 16 and 8, or 0xBA08. Hue -1 stays -1 through mod and picks up a trace of
    // green (0xF820), not the blue that 359 would.
    const Case cases[] = {
        {F(0), one, half, 0xF800},    {F(30), one, half, 0xFC00},   {F(60), one, half, 0xFFE0},
        {F(90), one, half, 0x87E0},   {F(120), one, half, 0x07E0},  {F(180), one, half, 0x07FF},
        {F(240), one, half, 0x001F},  {F(300), one, half, 0xF81F},  {F(360), one, half, 0xF800},
        {F(720), one, half, 0xF800},  {F(-60), one, half, 0xF81F},  {F(-1), one, half, 0xF820},
        {F(0), half, half, 0xBA08},   {F(0), one, R(64), 0x8000},   {F(0), one, R(192), 0xFC10},
        {F(120), one, R(192), 0x87F0}, {F(240), half, half, 0x4217}, {R(15359), one, half, 0xFFE0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(demo->hsl(c.h, c.s, c.l), c.rgb) << "hue raw " << c.h.raw() << " s " << c.s.raw() << " l " << c.l.raw();
    // Without saturation the hue must not matter, and at lightness 0 or 1 neither hue nor
    // saturation may.
    for (int32_t hue : {-725, -1, 0, 45, 359, 1000}) {
        EXPECT_EQ(demo->hsl(F(hue), R(0), half), 0x8410) << hue;
        for (int32_t s : {0, 77, 128, 256}) {
            EXPECT_EQ(demo->hsl(F(hue), R(s), R(0)), 0x0000) << hue << " " << s;
            EXPECT_EQ(demo->hsl(F(hue), R(s), one), 0xFFFF) << hue << " " << s;
        }
    }
}

// hsl reaches mod and abs through the virtual table.
struct Overridden : Main {
    int modCalls = 0, absCalls = 0;
    SFixed mod(SFixed a, SFixed b) override {
        ++modCalls;
        return Main::mod(a, b);
    }
    SFixed abs(SFixed) override {
        ++absCalls;
        return SFixed::fromRaw(0);  // makes C = s and X = 0
    }
};

TEST_F(Helpers, HslCallsModAndAbsThroughTheObject) {
    Overridden o;
    const int32_t rgb = o.hsl(F(0), R(256), R(128));
    EXPECT_EQ(o.modCalls, 2);
    EXPECT_EQ(o.absCalls, 2);
    // Unchanged helpers give 0xF800 for these arguments, so another colour shows that the result
    // of the overridden abs is used.
    EXPECT_NE(rgb, 0xF800);
}

// Sends the serial output to a temporary file, so the tests can read the messages dorun prints.
class DorunTest : public DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        serialOut = tmpfile();
        host::setSerialSink(serialOut);
    }
    void TearDown() override {
        // The sink is detached before the file closes, so nothing can write to a closed file.
        host::setSerialSink(nullptr);
        fclose(serialOut);
        DemoFixture::TearDown();
    }
    std::string serialText() {
        fflush(serialOut);
        rewind(serialOut);
        std::string s;
        // c is an int so that EOF stays distinct from byte 255.
        for (int c; (c = fgetc(serialOut)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }
    FILE* serialOut = nullptr;
};

TEST_F(DorunTest, FillsTheClampedRange) {
    struct Case {
        int32_t count, first, last;
        int lo, hi;  // entries expected set, inclusive; lo > hi: none
    };
    // The filled range runs from max(first, 0) to min(last, count - 1): first 5, last 20, count 10
    // fills 5 to 9.
    const Case cases[] = {
        {10, 2, 5, 2, 5}, {10, -3, 2, 0, 2}, {10, 5, 20, 5, 9}, {10, 5, 5, 5, 5}, {10, 6, 5, 1, 0}, {0, 0, 3, 1, 0},
    };
    for (const auto& c : cases) {
        IntArray* a = IntArray::make(10);
        demo->dorun(a, c.count, c.first, c.last, 7);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(a->data()[i], (i >= c.lo && i <= c.hi) ? 7 : 0)
                << "count " << c.count << " first " << c.first << " last " << c.last << " entry " << i;
    }
    EXPECT_EQ(serialText(), "");
}

TEST_F(DorunTest, ReportsEachIndexTheArrayLacksAndGoesOn) {
    IntArray* a = IntArray::make(10);
    // count 12 overstates the length of 10, so the clamp lets 8 to 11 through: 8 and 9 are
    // written, 10 and 11 are reported.
    demo->dorun(a, 12, 8, 11, -4);
    EXPECT_EQ(a->data()[7], 0);
    EXPECT_EQ(a->data()[8], -4);
    EXPECT_EQ(a->data()[9], -4);
    EXPECT_EQ(serialText(), "Array access out of bounds\nArray access out of bounds\n");
}

TEST_F(DorunTest, AMissingArrayIsReportedOnce) {
    demo->dorun(nullptr, 10, 0, 9, 1);
    // The first access through null ends the filling; going on would print ten messages.
    EXPECT_EQ(serialText(), "Null pointer exception\n");
}

}  // namespace
