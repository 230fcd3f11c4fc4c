// A push button on a GPIO pin, high while pressed.
#pragma once

#include <stdint.h>

#include <target/pins.h>

class Button {
public:
    constexpr Button(uint8_t port, uint8_t pin) : port_(port), pin_(pin), state_(0) {}

    bool isPressed() const { return target::readPin(port_, pin_); }

    // True at the first poll that finds the button down after one that found
    // it up; only this poll updates the kept reading.
    bool justPressed() {
        const bool p = isPressed();
        const bool result = p && state_ == 0;
        state_ = p ? 1 : 0;
        return result;
    }

    uint8_t port() const { return port_; }
    uint8_t pin() const { return pin_; }

    // Constant-initialised, so they exist before any dynamic initialisation
    // (Main::screen among it) runs.
    static Button A, B, Flash, Reset, Up, Down, Left, Right;

    // Every button's kept reading back to 0, as at power-on.
    static void resetAll();

private:
    friend class EngineSnapshot;  // the desktop's saved states
    uint8_t port_;
    uint8_t pin_;
    uint8_t state_;
};
