// Where the buttons are wired: (GPIO port, pin), each high while pressed.
// The direction buttons drive the engine's menu; their pins are free ones on
// ports 0 and 1, away from the LCD bus (P0.2, P1.0, P1.12, P1.24, P2.3-P2.18).
#pragma once

#include <stdint.h>

namespace pinmap {

struct Pin {
    uint8_t port;
    uint8_t pin;
};

constexpr Pin A{1, 9};
constexpr Pin B{1, 4};
constexpr Pin Flash{0, 1};
constexpr Pin Reset{0, 0};
constexpr Pin Up{1, 13};
constexpr Pin Down{1, 3};
constexpr Pin Left{1, 25};
constexpr Pin Right{1, 7};

}  // namespace pinmap
