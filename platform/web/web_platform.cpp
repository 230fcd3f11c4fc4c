#include "platform/web/web_platform.h"

#include <emscripten.h>

#include "engine/clock.h"
#include "engine/serial.h"

// The hand-over to the page: Asyncify unwinds the engine loop's stack and
// returns to the page, which keeps `wake` and calls it when it wants the next
// pass; the stack is wound back and the loop goes on, never knowing.
EM_JS(void, web_wait_for_next_pass, (), {
    Asyncify.handleSleep(function(wake) { Module.passDone(wake); });
});

// Bytes of the serial port, to the page (which prints them by lines).
EM_JS(void, web_serial_byte, (int b), { Module.serialByte(b); });

Panel modelled::panel;
uint32_t modelled::pinLevels[3] = {0, 0, 0};
int32_t modelled::startFrame = 0;

// The browser hands over after every pass, and puts nothing in place before
// the first.
void modelled::endOfPass() { web_wait_for_next_pass(); }
void modelled::loopStarts(Game&) {}

namespace web {

namespace {

bool stepped = false;
int64_t step = 0;
int64_t steppedNow = 0;
double origin = emscripten_get_now();
double heldSince = 0;
bool held = false;

}  // namespace


void useMonotonicClock() {
    stepped = false;
    origin = emscripten_get_now();
}

void useSteppedClock(int64_t stepMs) {
    stepped = true;
    step = stepMs;
    steppedNow = 0;
}

void advanceClock() {
    if (stepped)
        steppedNow = static_cast<int64_t>(static_cast<uint64_t>(steppedNow) + static_cast<uint64_t>(step));
}

// A pause of the page is not device time: the time it lasted is taken out.
void holdClock(bool hold) {
    if (hold == held)
        return;
    held = hold;
    if (hold)
        heldSince = emscripten_get_now();
    else
        origin += emscripten_get_now() - heldSince;
}

}  // namespace web

int64_t clockMillis() {
    if (web::stepped)
        return web::steppedNow;
    const double now = web::held ? web::heldSince : emscripten_get_now();
    return static_cast<int64_t>(now - web::origin);
}

void serial::putByte(uint8_t b) { web_serial_byte(b); }
