// Button pins on the desktop: levels that the runner sets between passes.
#pragma once

#include <stdint.h>

namespace host {
// Bit n of pinLevels[port] is the level of pin n.
extern uint32_t pinLevels[3];
}

namespace target {

inline bool readPin(uint8_t port, uint8_t pin) { return (host::pinLevels[port] >> pin) & 1u; }

}  // namespace target
