#include "sim/headless.h"

#include "sim/run.h"

namespace sim {

int runHeadless(const Options& options, machines::Machine& machine) {
    Run run(options, machine);
    // A recording gets one frame per pass, at the window's default rate.
    if (!run.start(60))
        return 2;
    while (run.passes() < options.frames && run.pass(0) == Run::Pass::Ran) {
    }
    return run.finish();
}

}  // namespace sim
