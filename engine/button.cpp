/*
 * Binds each button object to its port and pin from the pin map, and can return their kept
 * readings to zero.
 */
#include "engine/button.h"

#include "engine/pin_map.h"

Button Button::A(pinmap::A.port, pinmap::A.pin);
Button Button::B(pinmap::B.port, pinmap::B.pin);
Button Button::Flash(pinmap::Flash.port, pinmap::Flash.pin);
Button Button::Reset(pinmap::Reset.port, pinmap::Reset.pin);
Button Button::Up(pinmap::Up.port, pinmap::Up.pin);
Button Button::Down(pinmap::Down.port, pinmap::Down.pin);
Button Button::Left(pinmap::Left.port, pinmap::Left.pin);
Button Button::Right(pinmap::Right.port, pinmap::Right.pin);

// After this, a button still held counts as newly pressed at its next justPressed poll.
void Button::resetAll() {
    static Button* const all[] = {&A, &B, &Flash, &Reset, &Up, &Down, &Left, &Right};
    for (Button* b : all)
        b->state_ = 0;
}
