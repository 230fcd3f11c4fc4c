// Button pins of the modelled targets: levels that the front end (the runner,
// the page) sets between passes.
#pragma once

#include <stdint.h>

namespace modelled {
// Bit n of pinLevels[port] is the level of pin n.
extern uint32_t pinLevels[3];
}

namespace target {

inline bool readPin(uint8_t port, uint8_t pin) { return (modelled::pinLevels[port] >> pin) & 1u; }

}  // namespace target
