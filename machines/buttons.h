// The device's buttons as the front ends hold them, and the pins they drive.
#pragma once

#include <stdint.h>

#include "engine/pin_map.h"

namespace machines {

// One bit each, in the order of the press-script names.
enum ButtonBit : uint32_t {
    BTN_A = 1u << 0,
    BTN_B = 1u << 1,
    BTN_RESET = 1u << 2,
    BTN_FLASH = 1u << 3,
    BTN_UP = 1u << 4,
    BTN_DOWN = 1u << 5,
    BTN_LEFT = 1u << 6,
    BTN_RIGHT = 1u << 7,
};
using ButtonSet = uint32_t;

// The wiring, for both machines: each button holds its pin high while pressed.
struct ButtonPin {
    ButtonBit button;
    pinmap::Pin pin;
};
inline constexpr ButtonPin BUTTON_PINS[] = {
    {BTN_A, pinmap::A},       {BTN_B, pinmap::B},       {BTN_RESET, pinmap::Reset}, {BTN_FLASH, pinmap::Flash},
    {BTN_UP, pinmap::Up},     {BTN_DOWN, pinmap::Down}, {BTN_LEFT, pinmap::Left},   {BTN_RIGHT, pinmap::Right},
};

// The pin levels `held` gives on each of `ports` ports, and the pins that are
// buttons' at all (the others keep what the rest of the board drives).
inline void buttonLevels(ButtonSet held, uint32_t* levels, uint32_t* buttonPins, int ports) {
    for (int p = 0; p < ports; ++p)
        levels[p] = buttonPins[p] = 0;
    for (const ButtonPin& b : BUTTON_PINS) {
        buttonPins[b.pin.port] |= 1u << b.pin.pin;
        if (held & b.button)
            levels[b.pin.port] |= 1u << b.pin.pin;
    }
}

}  // namespace machines
