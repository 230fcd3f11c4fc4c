// The desktop target's side of the engine: what the runner sets and reads.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "panel/panel.h"
#include "engine/pin_map.h"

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

namespace host {

using modelled::panel;
using modelled::pinLevels;
using modelled::startFrame;

// The level the runner gives a pin until it is set again; all pins low.
void setPin(pinmap::Pin pin, bool high);
void releasePins();

// Called by the engine loop after every pass (from the thread that runs it).
void setEndOfPassHandler(std::function<void()> handler);
// Called by the engine loop once it is set up, before its first pass (from
// the same thread).
void setLoopStartHandler(std::function<void(Game&)> handler);

// The clock: the monotonic clock since start-up, or, with a step, a count that
// starts at 0 and that the runner advances after each pass.
void useMonotonicClock();
void useSteppedClock(int64_t stepMs);
void advanceClock();
// Back to 0 (monotonic: measured from now), as at power-on.
void restartClock();
// While held, the monotonic clock stands still, and the time it was held
// never shows: the simulator's pause is not the device's time.
void holdClock(bool held);
// The clock's reading in ms, and the same set: a saved state's clock put
// back (the monotonic clock goes on from it).
int64_t clockReading();
void setClockReading(int64_t ms);

// Where the serial port's bytes go (standard error by default). Setting a
// sink clears its write error.
void setSerialSink(FILE* f);
// The errno of the first byte the sink set could not take, or 0.
int serialWriteError();
// A copy of the serial port's bytes as they are sent (null: none), for
// checking them: at most `limit` bytes are kept, then `overflow` is set.
void setSerialCopy(std::string* copy, size_t limit, bool* overflow);

}  // namespace host
