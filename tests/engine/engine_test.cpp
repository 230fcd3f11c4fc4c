// The engine layer on the host: the direct screen's bus sequences, text
// layout, buttons, and the loop's menu and restart through the native machine.
#include <chrono>
#include <thread>

#include "machines/native_machine.h"
#include "engine/game.h"
#include "engine/lcd.h"
#include "tests/support/demo_fixture.h"
#include "tests/support/reference_scene.h"

namespace {

constexpr uint32_t D = Panel::DATA_FLAG;

class ScreenTest : public DemoFixture {
protected:
    std::vector<uint32_t> record(const std::function<void()>& draw) {
        std::vector<uint32_t> bus;
        host::panel.setRecorder(&bus);
        draw();
        host::panel.setRecorder(nullptr);
        return bus;
    }
};

TEST_F(ScreenTest, ClearPaintsEveryPixelOnceFromAnyCursor) {
    lcd::setRegister(lcd::REG_CURSOR_X, 37);
    lcd::setRegister(lcd::REG_CURSOR_Y, 101);
    const auto bus = record([] { Main::screen.clear(0x1ABCD); });
    ASSERT_EQ(bus.size(), 1u + 38720u);
    EXPECT_EQ(bus[0], 0x22u);
    for (size_t i = 1; i < bus.size(); ++i)
        ASSERT_EQ(bus[i], D | 0xABCD) << "only the low 16 bits reach the bus";
    for (int i = 0; i < Panel::PIXELS; ++i)
        ASSERT_EQ(host::panel.pixels()[i], 0xABCD);
    EXPECT_EQ(host::panel.cursorX(), 37);
    EXPECT_EQ(host::panel.cursorY(), 101);
}

TEST_F(ScreenTest, FillRectAddressesEachRowAndClips) {
    const auto bus = record([] { Main::screen.fillRect(215, 174, 20, 9, 0x1234); });
    // Two rows on screen (174, 175), 5 pixels each, then the cursor home.
    const std::vector<uint32_t> expected = {
        0x21, D | 215, 0x20, D | 174, 0x22, D | 0x1234, D | 0x1234, D | 0x1234, D | 0x1234, D | 0x1234,
        0x21, D | 215, 0x20, D | 175, 0x22, D | 0x1234, D | 0x1234, D | 0x1234, D | 0x1234, D | 0x1234,
        0x21, D | 0,   0x20, D | 0};
    EXPECT_EQ(bus, expected);
    EXPECT_EQ(host::panel.pixel(219, 175), 0x1234);
    EXPECT_EQ(host::panel.pixel(214, 175), 0);
    EXPECT_EQ(host::panel.selected(), 0x20);
    EXPECT_TRUE(record([] { Main::screen.fillRect(-50, -50, 10, 10, 1); }).empty());
    EXPECT_TRUE(record([] { Main::screen.fillRect(INT32_MAX, 0, INT32_MAX, 5, 1); }).empty());
}

TEST_F(ScreenTest, TextAdvancesWrapsAndStopsBelowTheScreen) {
    Direct& s = Main::screen;
    s.setTextPosition(SFixed(0), SFixed(10));
    s.print("A\nB");
    EXPECT_EQ(s.cursorX.toInt(), 0 + 5 + 1) << "newline returns to x 0, then B advances";
    EXPECT_EQ(s.cursorY.toInt(), 17);
    s.setTextPosition(SFixed(216), SFixed(20));
    s.print("M");
    EXPECT_EQ(s.cursorX.toInt(), 0) << "past the right edge the cursor wraps";
    EXPECT_EQ(s.cursorY.toInt(), 27);
    s.setTextPosition(SFixed(0), SFixed(176));
    EXPECT_TRUE(record([&] { s.print("Hello"); }).empty()) << "nothing is drawn at y 176 or below";
    s.setTextPosition(SFixed(3), SFixed(50));
    s.println("x");
    EXPECT_EQ(s.cursorX.toInt(), 0);
    EXPECT_EQ(s.cursorY.toInt(), 57);
    EXPECT_EQ(s.textHeight(), 7);
}

// Every glyph, drawn at every position relative to the edges, lights exactly
// the pixels its font bits say, in the text colour, and nothing else.
TEST_F(ScreenTest, GlyphsLightExactlyTheirFontBits) {
    const uint8_t* font = TIC80::font();
    const std::pair<int, int> places[] = {{10, 20}, {0, 0}, {-3, 5}, {216, 100}, {100, 172}, {50, -2}};
    for (int code = 32; code < 128; ++code) {
        const uint8_t* g = font + TIC80::HEADER_BYTES + (code - 32) * TIC80::GLYPH_BYTES;
        for (auto [px, py] : places) {
            host::panel.powerOn();
            Direct s(font);
            s.textColor = 0x12345;
            s.setTextPosition(SFixed(px), SFixed(py));
            const char text[2] = {static_cast<char>(code), 0};
            s.print(text);
            for (int y = 0; y < 176; ++y)
                for (int x = 0; x < 220; ++x) {
                    const int col = x - px, row = y - py;
                    const bool lit = col >= 0 && col < 6 && row >= 0 && row < 6 && (g[1 + row] & (0x80 >> col));
                    ASSERT_EQ(host::panel.pixel(x, y), lit ? 0x2345 : 0)
                        << "code " << code << " at (" << px << ", " << py << "), pixel (" << x << ", " << y << ")";
                }
            EXPECT_EQ(host::panel.selected(), 0x20) << "code " << code;
        }
    }
}

TEST(ButtonTest, JustPressedIsTrueOnceAPress) {
    host::releasePins();
    Button::resetAll();
    const std::pair<bool, bool> polls[] = {{false, false}, {true, true}, {true, false}, {true, false},
                                           {false, false}, {true, true}, {false, false}};
    int i = 0;
    for (auto [level, expected] : polls) {
        host::setPin(pinmap::A, level);
        EXPECT_EQ(Button::A.isPressed(), level) << i;
        EXPECT_EQ(Button::A.justPressed(), expected) << "poll " << i;
        ++i;
    }
    // The last poll found A up; reading it with isPressed must not update the
    // kept reading, so the next poll still sees a new press.
    host::setPin(pinmap::A, true);
    EXPECT_TRUE(Button::A.isPressed());
    EXPECT_TRUE(Button::A.isPressed());
    EXPECT_TRUE(Button::A.justPressed()) << "isPressed leaves the kept reading alone";
    EXPECT_FALSE(Button::A.justPressed());
    // Power-on state again: a button held through the restart counts as new.
    Button::resetAll();
    EXPECT_TRUE(Button::A.justPressed());
    host::releasePins();
}

// The engine loop through the native machine, as the runner drives it.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        machines::NativeConfig config;
        config.clockStepMs = 10;
        machine = std::make_unique<machines::NativeMachine>(config);
    }
    void run(int passes, machines::ButtonSet held = 0) {
        machine->setButtons(held);
        for (int i = 0; i < passes; ++i)
            machine->runPass();
    }
    bool showsFrame(int32_t frame) {
        const auto expected = reference::scene(frame);
        for (int i = 0; i < 170 * 220; ++i)
            if (host::panel.pixels()[i] != expected[i])
                return false;
        return true;
    }
    std::unique_ptr<machines::NativeMachine> machine;
};

TEST_F(LoopTest, FirstPassInitialisesAndDrawsFrameZero) {
    run(1);
    EXPECT_TRUE(showsFrame(0));
    run(2);
    EXPECT_TRUE(showsFrame(2));
}

TEST_F(LoopTest, MenuRoundTripResumesWithoutInit) {
    run(5);  // frames 0..4 drawn
    run(1, machines::BTN_RESET);
    EXPECT_FALSE(showsFrame(5)) << "the menu is current: the demo does not draw";
    run(3, machines::BTN_RESET);
    run(2, machines::BTN_DOWN);
    run(1);
    run(1, machines::BTN_UP);  // back to "Continue"
    run(1);
    run(1, machines::BTN_A);   // "Continue" chosen in this pass
    run(1);
    EXPECT_TRUE(showsFrame(5)) << "the frame goes on from where it stopped";
    run(1);
    EXPECT_TRUE(showsFrame(6));
}

TEST_F(LoopTest, ASecondResetAlsoClosesTheMenu) {
    run(3);
    run(1, machines::BTN_RESET);
    run(1);
    run(1, machines::BTN_RESET);
    EXPECT_TRUE(showsFrame(3));
}

TEST_F(LoopTest, FlashRestartsFromFrameZero) {
    run(20);
    EXPECT_TRUE(showsFrame(19));
    run(1, machines::BTN_FLASH);
    EXPECT_TRUE(showsFrame(0));
    run(1);
    EXPECT_TRUE(showsFrame(1));
    EXPECT_EQ(Game::passCount(), 2u);
}

TEST(LoopStartFrame, StartsCountingAtTheGivenFrame) {
    machines::NativeConfig config;
    config.startFrame = 8388607;
    config.clockStepMs = 0;
    machines::NativeMachine machine(config);
    machine.runPass();
    const auto expected = reference::scene(8388607);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 170 * 220, host::panel.pixels()));
    machine.runPass();
    const auto next = reference::scene(8388608);
    EXPECT_TRUE(std::equal(next.begin(), next.begin() + 170 * 220, host::panel.pixels()));
}

TEST(LoopClock, AHeldClockStandsStillAndItsHoldNeverShows) {
    // The host's clock, held while the window is paused: it reads the same
    // however long the hold, and resumes from there rather than jumping.
    machines::NativeMachine machine(machines::NativeConfig{});
    EXPECT_EQ(machine.clock(), machines::Machine::Clock::Host);
    machine.runPass();
    machine.holdClock(true);
    const int64_t held = machine.clockNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(machine.clockNow(), held);
    machine.runPass();  // a pass does not move a held clock either
    EXPECT_EQ(machine.clockNow(), held);
    machine.holdClock(false);
    const int64_t resumed = machine.clockNow();
    EXPECT_GE(resumed, held);
    EXPECT_LT(resumed, held + 300) << "the 300 ms held showed on the clock";
}

}  // namespace
