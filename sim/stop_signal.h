// SIGINT, SIGTERM and SIGHUP end a run. The handler only notes the signal;
// the pass loop, the window, the emulator's CPU loop and every wait of the
// runner (a FIFO's reader, ffmpeg) look at the note and stop, the outputs'
// temporaries are removed and ffmpeg is stopped as the run unwinds, and the
// runner then ends as the signal would have ended it.
#pragma once

#include <atomic>

namespace sim {

// Installs the handlers (leaving alone a signal that was ignored when the
// runner started, as under nohup), without SA_RESTART: a call blocked in
// the kernel (a write to a full pipe, a FIFO's open) returns EINTR when one
// arrives.
// Writing to a reader that has gone fails (EPIPE) instead of killing.
void catchStopSignals();

// The stop signal received, or 0.
int stopSignal();

// The same note, for code polling it in a loop of its own (the emulator).
const std::atomic<int>& stopRequest();

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signalName(int sig);

// Ends the process as `sig` would have: its default action, raised again
// (a parent sees it ended by the signal; a shell shows 128 + the number).
[[noreturn]] void endBySignal(int sig);

}  // namespace sim
