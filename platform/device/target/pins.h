// Button pins on the device: one load from the GPIO byte-pin register.
#pragma once

#include <stdint.h>

#include "platform/device/registers.h"

namespace target {

// The byte-pin register of (port, pin) reads 1 while the pin is high.
inline bool readPin(uint8_t port, uint8_t pin) { return reg::byteAt(reg::gpio::bytePin(port, pin)) != 0; }

}  // namespace target
