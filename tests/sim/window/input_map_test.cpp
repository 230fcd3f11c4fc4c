// The window's key and controller table, and how held buttons reach a pass.
#include <gtest/gtest.h>

#include <SDL_keyboard.h>

#include "sim/input_map.h"
#include "sim/options.h"

namespace {

using sim::Action;

// Each row is looked up through bindingFor and checked against the action and button it lists. A
// row with Action::None expects a null result, so "no binding" is part of the table rather than a
// separate test.
TEST(KeyMap, EachKeySelectsItsAction) {
    struct Case {
        SDL_Keycode key;
        uint16_t mods;
        Action action;
        // Zero in rows whose action is not Button. It is compared there too, so a binding such as
        // Fullscreen must not also carry a button.
        machines::ButtonSet button;
    };
    // SDL gives the left and right modifier keys separate bits. Flash and Fullscreen are listed
    // with both sides, so a lookup that tests only one bit fails here.
    const Case cases[] = {
        {SDLK_UP, 0, Action::Button, machines::BTN_UP},
        {SDLK_DOWN, 0, Action::Button, machines::BTN_DOWN},
        {SDLK_LEFT, 0, Action::Button, machines::BTN_LEFT},
        {SDLK_RIGHT, 0, Action::Button, machines::BTN_RIGHT},
        {SDLK_x, 0, Action::Button, machines::BTN_A},
        {SDLK_z, 0, Action::Button, machines::BTN_B},
        {SDLK_x, KMOD_LSHIFT, Action::Button, machines::BTN_A},  // a stray modifier does not stop a button
        {SDLK_ESCAPE, 0, Action::Button, machines::BTN_RESET},
        {SDLK_RETURN, 0, Action::Button, machines::BTN_RESET},
        {SDLK_KP_ENTER, 0, Action::Button, machines::BTN_RESET},
        {SDLK_RETURN, KMOD_LALT, Action::Fullscreen, 0},  // Alt+Enter is not Reset
        {SDLK_RETURN, KMOD_RALT, Action::Fullscreen, 0},
        {SDLK_F11, 0, Action::Fullscreen, 0},
        {SDLK_r, KMOD_LCTRL, Action::Flash, 0},
        {SDLK_r, KMOD_RCTRL, Action::Flash, 0},
        {SDLK_F12, 0, Action::Screenshot, 0},
        {SDLK_p, KMOD_LCTRL, Action::Pause, 0},
        {SDLK_n, KMOD_RCTRL, Action::Step, 0},
        {SDLK_TAB, 0, Action::Turbo, 0},
        {SDLK_v, KMOD_LCTRL, Action::Record, 0},
        {SDLK_q, KMOD_RCTRL, Action::Quit, 0},
        // Without Ctrl these letters do nothing: a typing slip restarts nothing.
        {SDLK_r, 0, Action::None, 0},
        {SDLK_p, 0, Action::None, 0},
        {SDLK_q, 0, Action::None, 0},
        {SDLK_n, KMOD_LALT, Action::None, 0},
        {SDLK_v, KMOD_LSHIFT, Action::None, 0},
        {SDLK_a, 0, Action::None, 0},
        {SDLK_SPACE, 0, Action::None, 0},
    };
    for (const Case& c : cases) {
        const sim::KeyBinding* b = sim::bindingFor(c.key, c.mods);
        const char* name = SDL_GetKeyName(c.key);
        if (c.action == Action::None) {
            EXPECT_EQ(b, nullptr) << name << " mods " << c.mods;
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference b. A missing binding
        // therefore ends the test and leaves the later rows unchecked.
        ASSERT_NE(b, nullptr) << name << " mods " << c.mods;
        EXPECT_EQ(b->action, c.action) << name << " mods " << c.mods;
        EXPECT_EQ(b->button, c.button) << name << " mods " << c.mods;
    }
}

// The named buttons are checked for exact values. The loop then masks every controller button's
// result with BTN_FLASH, which also covers buttons not named here.
TEST(KeyMap, ControllerButtons) {
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_A), machines::BTN_A);
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_B), machines::BTN_B);
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_START), machines::BTN_RESET);
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_DPAD_UP), machines::BTN_UP);
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN), machines::BTN_DOWN);
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT), machines::BTN_LEFT);
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), machines::BTN_RIGHT);
    // Nothing on a controller restarts the device by accident.
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
        EXPECT_EQ(sim::padButton(static_cast<SDL_GameControllerButton>(b)) & machines::BTN_FLASH, 0u) << b;
    // A button with no mapping yields an empty set.
    EXPECT_EQ(sim::padButton(SDL_CONTROLLER_BUTTON_X), 0u);
}

// Walks the binding table itself, so a binding added there fails this test until its label appears
// in the help text.
TEST(KeyMap, HelpNamesEveryKey) {
    sim::Options options;
    std::string help;
    const char* argv[] = {"globe-demo", "--help"};
    ASSERT_EQ(sim::parseOptions(2, argv, options, help), sim::ParseOutcome::ExitOk);
    for (const sim::KeyBinding& b : sim::keyBindings())
        EXPECT_NE(help.find(b.label), std::string::npos) << "--help does not list " << b.label;
    // These names are spelled out because the loop above covers only the key bindings.
    for (const char* pad : {"Start", "D-pad"})
        EXPECT_NE(help.find(pad), std::string::npos) << "--help does not list the controller's " << pad;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own HeldButtons.
// Presses are identified by source, and x and padA are two sources that the tests use for the same
// button, BTN_A.
class Held : public ::testing::Test {
protected:
    frontend::HeldButtons held;
    const int64_t x = sim::keySource(SDLK_x);
    const int64_t padA = sim::padSource(0, SDL_CONTROLLER_BUTTON_A);
};

TEST_F(Held, AKeyHeldAcrossPassesStaysDown) {
    held.press(x, machines::BTN_A);
    EXPECT_EQ(held.takeForPass(), machines::BTN_A);
    EXPECT_EQ(held.takeForPass(), machines::BTN_A);
    held.release(x);
    EXPECT_EQ(held.takeForPass(), 0u);
}

// A press has to be remembered until the next takeForPass, even if its release comes first.
TEST_F(Held, ATapBetweenTwoPassesStillReachesOnePass) {
    held.press(x, machines::BTN_A);
    held.release(x);
    EXPECT_EQ(held.takeForPass(), machines::BTN_A) << "the tap is not lost";
    EXPECT_EQ(held.takeForPass(), 0u) << "and it holds for one pass only";
}

TEST_F(Held, TwoSourcesOfOneButtonReleaseItWhenBothLetGo) {
    held.press(x, machines::BTN_A);
    held.press(padA, machines::BTN_A);
    // Uses up the remembered presses. Without this call, the next result could be BTN_A merely
    // because of the earlier taps, and would not show that padA still holds it.
    held.takeForPass();
    held.release(x);
    EXPECT_EQ(held.takeForPass(), machines::BTN_A);
    held.release(padA);
    EXPECT_EQ(held.takeForPass(), 0u);
}

TEST_F(Held, PulseAndControllerRemoval) {
    // A pulse names no source and has no matching release, so it must end by itself after one
    // pass.
    held.pulse(machines::BTN_FLASH);
    held.press(padA, machines::BTN_A);
    held.press(sim::padSource(1, SDL_CONTROLLER_BUTTON_B), machines::BTN_B);
    EXPECT_EQ(held.takeForPass(), machines::BTN_FLASH | machines::BTN_A | machines::BTN_B);
    // Controller 0 goes away: its buttons are let go, controller 1's stay.
    held.releaseRange(sim::padSource(0, 0), sim::padSource(0, 255));
    // BTN_FLASH is gone because its pulse was taken above, and BTN_A because its source lies in
    // the released range. BTN_B stays, held by controller 1.
    EXPECT_EQ(held.takeForPass(), machines::BTN_B);
    held.releaseAll();
    EXPECT_EQ(held.takeForPass(), 0u);
}

}  // namespace
