// A machine a GDB client can stop, look into and step (the firmware on the
// emulated chip). The front end's GDB server drives it through this.
#pragma once

#include <stdint.h>

#include "gdbstub/target.h"
#include "machines/machine.h"

namespace machines {

class Debuggable {
public:
    virtual ~Debuggable() = default;

    virtual gdbstub::Target& target() = 0;

    struct Slice {
        bool passEnded = false;  // the pass ran to its end; `result` says how
        bool stopped = false;    // the target halted for the client: `why`
        gdbstub::StopReason why;
        PassResult result;  // !ok: the firmware faulted (then stopped too)
    };
    // Runs the pass under way, or a new one with the buttons last set, for
    // at most `cycles` of emulated time (0: no limit), until it ends, a step
    // ends (`step`), a break- or watchpoint is reached or the firmware
    // faults. `resume`: the client's new continue or step; false to go on
    // after a slice or a pass ended.
    virtual Slice debugRun(bool step, bool resume, uint64_t cycles) = 0;

    // The same backwards in time: a step back to where the instruction
    // before this moment began, or a continue back to the latest break- or
    // watchpoint hit before it, for at most about `cycles` of emulated time
    // replayed per call (0: no limit). Stops with why.historyBegin at the
    // oldest moment kept. Pass ends are not reported: those passes ended
    // already.
    virtual Slice reverseRun(bool step, bool resume, uint64_t cycles) = 0;

    // The client has gone: its break- and watchpoints go too.
    virtual void release() = 0;
};

}  // namespace machines
