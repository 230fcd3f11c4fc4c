// The engine's pause menu on its own: choosing, moving, the volume, the
// message line and the statistics, read from the panel it draws.
#include <gtest/gtest.h>

#include "platform/host/host_platform.h"
#include "engine/button.h"
#include "engine/menu_state.h"
#include "engine/pin_map.h"
#include "engine/tic80_font.h"

namespace {

// Where the menu draws (its own layout): item i's line starts at row
// 60 + 12 i, the message line at row 120; text is 6 rows high.
constexpr int ITEMS_Y = 60, ITEM_STEP = 12, MESSAGE_Y = 120, TEXT_H = 6;
constexpr uint16_t YELLOW = 0xFFE0, GREY = 0x8410;

class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        host::panel.powerOn();
        host::releasePins();
        host::useSteppedClock(0);
        Button::resetAll();
        menu.open(&game);
    }
    void TearDown() override { host::releasePins(); }

    static void hold(pinmap::Pin p, bool down) { host::setPin(p, down); }
    // One pass with the button down, then one with it up.
    void tap(pinmap::Pin p) {
        hold(p, true);
        menu.update();
        hold(p, false);
        menu.update();
    }
    static int countIn(int firstRow, uint16_t colour) {
        int n = 0;
        for (int y = firstRow; y < firstRow + TEXT_H; ++y)
            for (int x = 0; x < Panel::WIDTH; ++x)
                n += host::panel.pixel(x, y) == colour;
        return n;
    }
    // The item the yellow marker is on, or -1 if not exactly one.
    static int markedItem() {
        int marked = -1;
        for (int i = 0; i < MenuState::ITEM_COUNT; ++i) {
            if (countIn(ITEMS_Y + i * ITEM_STEP, YELLOW) > 0) {
                if (marked >= 0)
                    return -1;
                marked = i;
            }
        }
        return marked;
    }
    static std::vector<uint16_t> messageLine() {
        const uint16_t* p = host::panel.pixels() + MESSAGE_Y * Panel::WIDTH;
        return std::vector<uint16_t>(p, p + TEXT_H * Panel::WIDTH);
    }

    State game;
    MenuState menu{TIC80::font()};
};

TEST_F(Menu, OpensOnContinueAndAGivesTheGameBack) {
    EXPECT_EQ(markedItem(), 0);
    menu.update();
    EXPECT_EQ(menu.takeResume(), nullptr) << "the menu stays until something is chosen";
    hold(pinmap::A, true);
    menu.update();
    EXPECT_EQ(menu.takeResume(), &game);
    EXPECT_EQ(menu.takeResume(), nullptr) << "given back once";
}

TEST_F(Menu, UpAndDownMoveTheMarkerRoundTheItems) {
    const struct {
        pinmap::Pin button;
        int selected;
    } steps[] = {{pinmap::Down, 1}, {pinmap::Down, 2}, {pinmap::Down, 3}, {pinmap::Down, 0},
                 {pinmap::Up, 3},   {pinmap::Up, 2},   {pinmap::Up, 1},   {pinmap::Up, 0}};
    for (const auto& s : steps) {
        tap(s.button);
        EXPECT_EQ(menu.selected(), s.selected);
        EXPECT_EQ(markedItem(), s.selected) << "the panel shows the marker where the selection is";
    }
}

TEST_F(Menu, AButtonHeldAsTheMenuOpensActsOnlyWhenPressedAgain) {
    // A went down in the same pass as Reset: the menu must not close at once.
    hold(pinmap::A, true);
    hold(pinmap::Down, true);
    menu.open(&game);
    menu.update();
    menu.update();
    EXPECT_EQ(menu.takeResume(), nullptr);
    EXPECT_EQ(menu.selected(), 0);
    hold(pinmap::A, false);
    hold(pinmap::Down, false);
    menu.update();
    hold(pinmap::A, true);
    menu.update();
    EXPECT_EQ(menu.takeResume(), &game);
}

TEST_F(Menu, VolumeStepsWithinItsRange) {
    EXPECT_EQ(menu.volume(), 4);
    tap(pinmap::Right);
    EXPECT_EQ(menu.volume(), 4) << "left and right act on the volume item only";
    tap(pinmap::Down);
    tap(pinmap::Down);
    ASSERT_EQ(menu.selected(), 2);
    for (int i = 0; i < 6; ++i)
        tap(pinmap::Right);
    EXPECT_EQ(menu.volume(), MenuState::VOLUME_STEPS) << "stops at the top";
    for (int i = 0; i < 10; ++i)
        tap(pinmap::Left);
    EXPECT_EQ(menu.volume(), 0) << "stops at the bottom";
    tap(pinmap::A);
    EXPECT_EQ(menu.volume(), 1);
    for (int i = 0; i < 8; ++i)
        tap(pinmap::A);
    EXPECT_EQ(menu.volume(), 0) << "A steps up and wraps round";
    EXPECT_EQ(menu.takeResume(), nullptr);
}

TEST_F(Menu, AMessageGoesWhenTheSelectionMoves) {
    EXPECT_EQ(countIn(MESSAGE_Y, GREY), 0) << "nothing under Continue";
    tap(pinmap::Down);
    tap(pinmap::A);  // "Change Game": there is only this one
    EXPECT_GT(countIn(MESSAGE_Y, GREY), 0);
    EXPECT_EQ(menu.takeResume(), nullptr);
    tap(pinmap::Up);
    EXPECT_EQ(countIn(MESSAGE_Y, GREY), 0) << "the message belonged to the item left";
}

TEST_F(Menu, StatisticsGoOnCountingWithoutRedrawingEveryPass) {
    tap(pinmap::Up);  // from Continue round to Statistics
    ASSERT_EQ(menu.selected(), 3);
    const auto before = messageLine();
    EXPECT_GT(countIn(MESSAGE_Y, GREY), 0);

    // Within the same second nothing is drawn: the line does not flicker.
    const uint64_t writes = host::panel.writes();
    menu.update();
    menu.update();
    EXPECT_EQ(host::panel.writes(), writes);

    host::useSteppedClock(1000);
    host::advanceClock();  // one second later
    menu.update();
    EXPECT_NE(messageLine(), before) << "the uptime shown has moved on";
    EXPECT_EQ(markedItem(), 3);
}

}  // namespace
