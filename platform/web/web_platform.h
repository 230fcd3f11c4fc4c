// The browser target's side of the engine: what the page sets and reads.
#pragma once

#include <stdint.h>

#include "panel/panel.h"

class Game;

// What the shared inline operations (platform/modelled/target/) read and
// call: the panel the bus writes go to, the pins' levels, the start frame, and
// the hooks of the engine loop.
namespace modelled {
extern Panel panel;
extern uint32_t pinLevels[3];
extern int32_t startFrame;
void endOfPass();
void loopStarts(Game& game);
}  // namespace modelled

namespace web {

using modelled::panel;
using modelled::pinLevels;
using modelled::startFrame;

// The clock: the browser's monotonic clock since start-up, held still while
// the page is paused, or, with a step, a count that starts at 0 and that the
// page advances after each pass.
void useMonotonicClock();
void useSteppedClock(int64_t stepMs);
void advanceClock();
void holdClock(bool held);

}  // namespace web
