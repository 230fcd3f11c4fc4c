// Main's frame cycle: the order of update's steps, the buttons, the frame
// counter and the status band.
#include "engine/lcd.h"
#include "tests/support/demo_fixture.h"
#include "tests/support/reference_scene.h"

namespace {

using FrameCycle = DemoFixture;

// Marks a data word in the recorded bus traffic; a register select goes without it.
constexpr uint32_t D = Panel::DATA_FLAG;

// Where the bus carried a whole-screen clear: select 0x22, then 38720 data words.
std::vector<size_t> clearsIn(const std::vector<uint32_t>& bus) {
    // Holds the index of the select word of each clear found.
    std::vector<size_t> at;
    // 38720 is 220 * 176. The bound keeps the last data word, i + 38720, inside the recording.
    for (size_t i = 0; i + 38720 < bus.size(); ++i) {
        if (bus[i] != 0x22)
            continue;
        bool whole = true;
        for (size_t k = 1; k <= 38720 && whole; ++k)
            whole = bus[i + k] == (D | 0);
        // A longer run of zero words does not count: the clear must end the recording or be
        // followed by something else.
        if (whole && (i + 38721 == bus.size() || bus[i + 38721] != (D | 0)))
            at.push_back(i);
    }
    return at;
}

TEST_F(FrameCycle, InitClearsTheScreenAndMakesTheRowBuffer) {
    std::vector<uint32_t> bus;
    // The recorder is set before the object is built, so traffic from both constructor and init
    // counts, and detached before the vector is read.
    host::panel.setRecorder(&bus);
    Main fresh;
    fresh.init();
    host::panel.setRecorder(nullptr);
    EXPECT_EQ(clearsIn(bus).size(), 1u);
    ASSERT_NE(fresh.lineBuffer, nullptr);
    ASSERT_EQ(fresh.lineBuffer->length(), 220);
    for (int i = 0; i < 220; ++i)
        EXPECT_EQ(fresh.lineBuffer->data()[i], 0);
    EXPECT_EQ(fresh.frame, 0);
    EXPECT_EQ(fresh.scene, 0);
    EXPECT_EQ(fresh.lastTime, 0);
}

TEST_F(FrameCycle, FirstUpdateDrawsFrameZeroAndCounts) {
    host::useSteppedClock(7);
    host::advanceClock();  // the clock reads 7
    demo->update();
    EXPECT_EQ(demo->frame, 1);
    EXPECT_EQ(demo->lastTime, 7);
    // Row 170 and below hold the status band, printed over the scene, so the comparison ends at
    // row 169.
    EXPECT_TRUE(rowsMatch(reference::scene(0), 0, 169));
}

TEST_F(FrameCycle, HoldingAResetsTheFrameOnce) {
    demo->frame = 500;
    hold(pinmap::A, true);
    demo->update();
    EXPECT_EQ(demo->frame, 1) << "the update that sees the press draws frame 0";
    EXPECT_TRUE(rowsMatch(reference::scene(0), 0, 169));
    for (int i = 0; i < 5; ++i)
        demo->update();
    EXPECT_EQ(demo->frame, 6) << "held down, A acts only once";
    hold(pinmap::A, false);
    // Lets the demo see the release, so that the next hold is a new press.
    demo->update();
    hold(pinmap::A, true);
    demo->update();
    EXPECT_EQ(demo->frame, 1) << "a new press acts again";
}

TEST_F(FrameCycle, AAndBTogetherClearTwiceThenDraw) {
    demo->frame = 40;
    demo->scene = 3;
    hold(pinmap::A, true);
    hold(pinmap::B, true);
    std::vector<uint32_t> bus;
    host::panel.setRecorder(&bus);
    demo->update();
    host::panel.setRecorder(nullptr);
    const auto clears = clearsIn(bus);
    ASSERT_EQ(clears.size(), 2u);
    EXPECT_EQ(clears[0], 0u) << "nothing is drawn before the buttons are handled";
    // One clear takes 1 select and 38720 data words, so the second begins right after the first.
    EXPECT_EQ(clears[1], 38721u);
    EXPECT_EQ(demo->frame, 1);
    EXPECT_EQ(demo->scene, 0);
    EXPECT_TRUE(rowsMatch(reference::scene(0), 0, 169));
}

TEST_F(FrameCycle, BWhileSceneZeroClearsAndRedraws) {
    demo->frame = 9;
    hold(pinmap::B, true);
    std::vector<uint32_t> bus;
    host::panel.setRecorder(&bus);
    demo->update();
    host::panel.setRecorder(nullptr);
    EXPECT_EQ(clearsIn(bus).size(), 1u);
    // B leaves the frame counter alone: frame 9 is drawn and then counted to 10.
    EXPECT_EQ(demo->frame, 10);
    EXPECT_EQ(demo->scene, 0);
    EXPECT_TRUE(rowsMatch(reference::scene(9), 0, 169));
}

TEST_F(FrameCycle, FrameWrapsToTheMostNegative) {
    demo->frame = INT32_MAX;
    demo->update();
    EXPECT_EQ(demo->frame, INT32_MIN);
    demo->update();
    EXPECT_EQ(demo->frame, INT32_MIN + 1);
    // The second update draws before it counts, so the screen shows INT32_MIN although the counter
    // has moved on.
    EXPECT_TRUE(rowsMatch(reference::scene(INT32_MIN), 0, 169));
}

TEST_F(FrameCycle, OtherScenesDrawNothingAndSayNoname) {
    demo->scene = 5;
    demo->update();
    // The screen stays as init left it, but for the band's text.
    for (int y = 0; y < 170; ++y)
        for (int x = 0; x < 220; ++x)
            ASSERT_EQ(host::panel.pixel(x, y), 0) << x << "," << y;
}

// The band as the engine would draw the two texts on black, for comparison.
std::vector<uint16_t> expectedBand(const char* first, const char* second, int32_t colour) {
    // Draws on the same panel as the demo, wiping it first, so a caller must copy the demo's
    // pixels beforehand.
    host::panel.powerOn();
    Direct screen(TIC80::font());
    screen.textColor = colour;
    screen.setTextPosition(SFixed(0), SFixed(170));
    screen.println(first);
    screen.setTextPosition(SFixed(188), SFixed(170));
    screen.println(second);
    return std::vector<uint16_t>(host::panel.pixels(), host::panel.pixels() + Panel::PIXELS);
}

TEST_F(FrameCycle, StatusBandShowsSceneAndFrameTime) {
    struct Case {
        const char* what;
        int32_t scene;
        int64_t lastTime;
        int64_t clockAt;
        const char* first;
        const char* second;
    };
    // The number is the low 32 bits of clock minus lastTime, read as unsigned: 9 - 10 is -1 and
    // prints as 4294967295.
    const Case cases[] = {
        {"first update prints the clock itself", 0, 0, 16, "Scene 0: RGB16 Rotation", "16 ms "},
        {"a frame time", 0, 1000, 1009, "Scene 0: RGB16 Rotation", "9 ms "},
        {"three digits run past the edge", 0, 0, 123, "Scene 0: RGB16 Rotation", "123 ms "},
        {"times of 2^32 ms or more wrap", 0, 0, (int64_t{1} << 32) + 5, "Scene 0: RGB16 Rotation", "5 ms "},
        {"a clock behind lastTime shows the unsigned low bits", 0, 10, 9, "Scene 0: RGB16 Rotation", "4294967295 ms "},
        {"other scene numbers", -42, 0, 99, "Scene -42: noname", "99 ms "},
    };
    // Read once and counted along, because the colour steps by one per update and goes on from
    // case to case.
    int32_t colour = Main::screen.textColor;
    for (const auto& c : cases) {
        // Removes what the previous case's expectedBand left on the panel.
        host::panel.powerOn();
        demo->scene = c.scene;
        demo->lastTime = c.lastTime;
        host::useSteppedClock(c.clockAt);
        host::advanceClock();
        demo->update();
        ++colour;
        EXPECT_EQ(Main::screen.textColor, colour) << c.what;
        // Copied now, since expectedBand overwrites the panel.
        std::vector<uint16_t> band(host::panel.pixels(), host::panel.pixels() + Panel::PIXELS);
        const auto expected = expectedBand(c.first, c.second, colour);
        for (int i = 170 * 220; i < Panel::PIXELS; ++i)
            ASSERT_EQ(band[i], expected[i]) << c.what << ": pixel (" << i % 220 << ", " << i / 220 << ")";
    }
}

TEST_F(FrameCycle, BandHoldsOnlyBlackAndThisPassColour) {
    Main::screen.textColor = 65533;  // steps past 65535 within the loop
    for (int pass = 0; pass < 4; ++pass) {
        demo->update();
        // The panel holds 16 bits, so the passes show 65534, 65535, 0 and 1.
        const uint16_t colour = static_cast<uint16_t>(Main::screen.textColor);
        int lit = 0;
        for (int y = 170; y < 176; ++y)
            for (int x = 0; x < 220; ++x) {
                const uint16_t p = host::panel.pixel(x, y);
                ASSERT_TRUE(p == 0 || p == colour) << "pass " << pass << " (" << x << ", " << y << ") = " << p;
                lit += p == colour;
            }
        // In the third pass the text is black on black, and lit counts the background instead.
        if (colour != 0) {
            EXPECT_GT(lit, 20) << "pass " << pass;
        }
    }
    // Only the drawn colour is cut to 16 bits; the counter itself runs on from 65533 by 4.
    EXPECT_EQ(Main::screen.textColor, 65537);
}

}  // namespace
