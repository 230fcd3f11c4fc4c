#include "sim/headless.h"

#include "sim/run.h"

namespace sim {

int runHeadless(const Options& options, machines::Machine& machine, GdbServer* gdb) {
    Run run(options, machine);
    run.setDebugger(gdb);
    // A recording gets one frame per pass, at the window's default rate.
    if (!run.start(60))
        return 2;
    while (run.passesThisRun() < options.frames) {
        const Run::Advance a = run.advance(0, 200 * 1000000);
        if (a.killed || (a.passEnded && a.outcome != Run::Pass::Ran))
            break;
    }
    return run.finish();
}

}  // namespace sim
