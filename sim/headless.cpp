#include "sim/headless.h"

#include "sim/run.h"

namespace sim {

int runHeadless(const Options& options, machines::Machine& machine, GdbServer* gdb,
                machines::FirmwareInstruments* instruments) {
    Run run(options, machine);
    run.setDebugger(gdb);
    run.setInstruments(instruments);
    // A recording is timed by the machine: the device's time (only forward,
    // should it start again), else the --clock-step, else the window's
    // default of 60 passes a second.
    const int64_t step = options.native.clockStepMs > 0 ? options.native.clockStepMs * 1000000 : 1000000000 / 60;
    int64_t last = -1, total = 0;
    run.setClock([&]() -> int64_t {
        const int64_t device = machine.deviceTimeNs();
        if (device < 0)
            return static_cast<int64_t>(run.passes()) * step;
        if (last >= 0 && device > last)
            total += device - last;
        last = device;
        return total;
    });
    if (!run.start())
        return 2;
    while (run.passesThisRun() < options.frames) {
        const Run::Advance a = run.advance(0, 200 * 1000000);
        if (a.killed || (a.passEnded && a.outcome != Run::Pass::Ran))
            break;
    }
    return run.finish();
}

}  // namespace sim
