// The window's frame limiter and its passes-per-second meter. Both take the
// time from the caller (nanoseconds on any monotonic clock), so they can be
// driven by a made-up clock.
#pragma once

#include <stdint.h>

namespace frontend {

constexpr int64_t NS_PER_SECOND = 1000000000;

// Spaces the passes `rate` to a second on a fixed schedule. A pass that starts
// a little late keeps the schedule; one that starts a whole period or more
// late (a stall, a pause, a dragged window) starts a new schedule from there,
// so lost time is never made up by a burst of passes.
class Pacer {
public:
    explicit Pacer(int rate) : rate_(rate > 0 ? rate : 0) {}

    // When the next pass may start, given that it is `now`: `now` itself, or a
    // later time to wait for.
    int64_t nextStart(int64_t now);

    // Forgets the schedule: the next pass starts at once and a new schedule
    // begins with it (after a pause, or after running without a limit).
    void resync() { synced_ = false; }

    int rate() const { return rate_; }

private:
    int64_t slot(int64_t k) const { return base_ + k * NS_PER_SECOND / rate_; }

    int64_t rate_;
    bool synced_ = false;
    int64_t base_ = 0;
    int64_t count_ = 0;  // passes started since base_
};

// Spaces the passes by the emulated time they take, so that the screen shows
// the device's own speed: a pass starts when the real time since the
// schedule began has caught up with the emulated time. Lagging (a host too
// slow, a stall) by a tenth of a second or more starts a new schedule, so
// lost time is never made up by a burst.
class DevicePacer {
public:
    // When the next pass may start, given that it is `now` and the machine's
    // emulated clock reads `deviceNs`.
    int64_t nextStart(int64_t now, int64_t deviceNs);
    void resync() { synced_ = false; }

private:
    bool synced_ = false;
    int64_t hostBase_ = 0, deviceBase_ = 0;
};

// Counts passes and gives their rate over about each second.
class RateMeter {
public:
    // Counts one pass at `now`; true when a new figure is ready.
    bool pass(int64_t now);
    // Starts a fresh second at the next pass (after a pause).
    void restart() { started_ = false; }
    // Passes per second over the last full measure, rounded.
    int64_t perSecond() const { return rate_; }

private:
    bool started_ = false;
    int64_t start_ = 0;
    int64_t count_ = 0;
    int64_t rate_ = 0;
};

}  // namespace frontend
