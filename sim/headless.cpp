#include "sim/headless.h"

#include <memory>

#include "frontend/error_line.h"
#include "sim/run.h"
#include "sim/scenario.h"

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
    // --scenario: its checks follow the passes, and its report goes with
    // the other outputs.
    std::unique_ptr<ScenarioCheck> check;
    if (options.scenario) {
        if (options.scenario->needsCycles() && machine.lastPassCycles() < 0) {
            frontend::printLine(options.scenarioFile + ": a cycles expectation needs --firmware: the native build counts none");
            return 2;
        }
        check = std::make_unique<ScenarioCheck>(*options.scenario, machine);
        run.setFirmwareExitIsStatus(false);
        run.setFinalOutputs([&](RunOutputs& outputs, std::string& error) {
            check->finish(options.junit);
            return check->deliver(outputs, error);
        });
    }
    if (!run.start())
        return 2;
    while (run.passesThisRun() < options.frames) {
        const Run::Advance a = run.advance(0, 200 * 1000000);
        if (check && a.passEnded && (a.outcome == Run::Pass::Ran || a.outcome == Run::Pass::Faulted ||
                                     a.outcome == Run::Pass::Exited || a.outcome == Run::Pass::OutputFailed))
            check->passEnded(run.passes(), run.lastFault());
        if (a.killed || (a.passEnded && a.outcome != Run::Pass::Ran))
            break;
    }
    const int status = run.finish();
    if (!check || (status != 0 && status != 1))
        return status;
    // The run was done: its exit status is now the checks'.
    for (const std::string& line : check->failureLines())
        frontend::printLine(line);
    return check->passed() && status == 0 ? 0 : 1;
}

}  // namespace sim
