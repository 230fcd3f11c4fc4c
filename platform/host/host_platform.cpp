/*
 * Holds the state the runner sets (pin levels, loop handlers, clock mode, serial destinations) and
 * lends it to the engine, which reads it through the modelled hooks, clockMillis and
 * serial::putByte. The clock has two modes: a count moved by advanceClock, or steady time measured
 * from an origin that is shifted to hide holds. No lock guards these globals.
 */
#include "platform/host/host_platform.h"

#include <errno.h>

#include <chrono>

#include "engine/clock.h"
#include "engine/serial.h"

Panel modelled::panel;
uint32_t modelled::pinLevels[3] = {0, 0, 0};
int32_t modelled::startFrame = 0;

namespace host {

namespace {

std::function<void()> passHandler;
std::function<void(Game&)> loopStartHandler;
FILE* serialSink = nullptr;
int serialError = 0;
std::string* serialCopy = nullptr;
size_t serialCopyLimit = 0;
bool* serialCopyOverflow = nullptr;

bool stepped = false;
int64_t step = 0;
int64_t steppedNow = 0;
std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
// Held: the time it was held at; the monotonic clock reads that until released.
bool held = false;
std::chrono::steady_clock::time_point heldAt;

}  // namespace

void setPin(pinmap::Pin pin, bool high) {
    if (high)
        pinLevels[pin.port] |= 1u << pin.pin;
    else
        pinLevels[pin.port] &= ~(1u << pin.pin);
}

void releasePins() { pinLevels[0] = pinLevels[1] = pinLevels[2] = 0; }

void setEndOfPassHandler(std::function<void()> handler) { passHandler = std::move(handler); }

}  // namespace host

void modelled::endOfPass() {
    // Calling an empty std::function throws, so an unset handler is skipped.
    if (host::passHandler)
        host::passHandler();
}

namespace host {

void setLoopStartHandler(std::function<void(Game&)> handler) { loopStartHandler = std::move(handler); }

}  // namespace host

void modelled::loopStarts(Game& game) {
    if (host::loopStartHandler)
        host::loopStartHandler(game);
}

namespace host {

void useMonotonicClock() {
    stepped = false;
    held = false;
    restartClock();
}

void useSteppedClock(int64_t stepMs) {
    stepped = true;
    held = false;
    step = stepMs;
    restartClock();
}

void advanceClock() {
    // The sum is made unsigned because signed overflow is undefined; a huge step wraps instead.
    if (stepped)
        steppedNow = static_cast<int64_t>(static_cast<uint64_t>(steppedNow) + static_cast<uint64_t>(step));
}

void restartClock() {
    steppedNow = 0;
    origin = std::chrono::steady_clock::now();
    // Keeps a restart during a hold reading 0; an older heldAt would give a negative time.
    heldAt = origin;
}

void holdClock(bool hold) {
    // Repeating a release would add the same hold to the origin twice.
    if (hold == held)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (hold)
        heldAt = now;
    else
        origin += now - heldAt;  // the held time never shows
    held = hold;
}

int64_t clockReading() { return clockMillis(); }

// Sets both modes at once. With ms = 5000 the origin lies 5 s back, and heldAt = now makes a held
// clock read 5000 too.
void setClockReading(int64_t ms) {
    steppedNow = ms;
    const auto now = std::chrono::steady_clock::now();
    origin = now - std::chrono::milliseconds(ms);
    heldAt = now;
}

void setSerialSink(FILE* f) {
    serialSink = f;
    serialError = 0;
}

int serialWriteError() { return serialError; }

void setSerialCopy(std::string* copy, size_t limit, bool* overflow) {
    serialCopy = copy;
    serialCopyLimit = limit;
    serialCopyOverflow = overflow;
}

}  // namespace host

int64_t clockMillis() {
    using namespace std::chrono;
    if (host::stepped)
        return host::steppedNow;
    return duration_cast<milliseconds>((host::held ? host::heldAt : steady_clock::now()) - host::origin).count();
}

void serial::putByte(uint8_t b) {
    // Copied before the error check, so the copy goes on filling after the sink has failed.
    if (host::serialCopy) {
        if (host::serialCopy->size() < host::serialCopyLimit)
            host::serialCopy->push_back(static_cast<char>(b));
        else if (host::serialCopyOverflow)
            *host::serialCopyOverflow = true;
    }
    FILE* f = host::serialSink ? host::serialSink : stderr;
    // After a failed write (a reader gone from a pipe) the bytes are dropped:
    // the run sees the error after the pass and ends.
    if (host::serialError)
        return;
    // Flushing each byte brings a failure out at once. Errors on the default stderr are not
    // recorded, and EIO stands in when errno is 0, since 0 means no error.
    if ((fputc(b, f) == EOF || fflush(f) == EOF) && host::serialSink)
        host::serialError = errno ? errno : EIO;
}
