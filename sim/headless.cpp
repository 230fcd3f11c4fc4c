#include "headless.h"

#include <stdio.h>

#include "recorder.h"
#include "run_outputs.h"

namespace sim {

int runHeadless(const Options& options, Machine& machine) {
    RunOutputs outputs;
    std::string error;
    if (!outputs.reserve(options, error)) {
        fprintf(stderr, "globe-demo: %s\n", error.c_str());
        return 2;
    }
    // A recording gets one frame per pass, at the window's default rate.
    Recorder recorder;
    if (!options.record.empty() && !recorder.start(options.record, 60, error)) {
        fprintf(stderr, "globe-demo: %s\n", error.c_str());
        return 2;
    }
    std::vector<uint32_t> lastPass;
    int status = 0;
    for (uint64_t pass = 0; pass < options.frames; ++pass) {
        // Recording costs time, so only the last pass is recorded.
        if (outputs.wantsTrace() && pass + 1 == options.frames)
            machine.panel().setRecorder(&lastPass);
        machine.setButtons(options.press.held(pass));
        const PassResult result = machine.runPass();
        if (!recorder.addFrame(machine.panel(), error)) {
            fprintf(stderr, "globe-demo: %s\n", error.c_str());
            return 2;
        }
        if (!result.ok) {
            fprintf(stderr, "globe-demo: %s\n", result.fault.c_str());
            status = 1;
            break;
        }
        if (options.stats) {
            const std::string line = machine.passStats();
            if (!line.empty())
                printf("%s\n", line.c_str());
        }
    }
    if (!recorder.finish(error)) {
        fprintf(stderr, "globe-demo: %s\n", error.c_str());
        return 2;
    }
    machine.panel().setRecorder(nullptr);
    // A fault still leaves the panel as it was drawn so far, to be looked at.
    if (!outputs.commit(machine.panel(), lastPass, error)) {
        fprintf(stderr, "globe-demo: %s\n", error.c_str());
        return 2;
    }
    if (!machine.finish(options.stats ? stdout : nullptr, error)) {
        fprintf(stderr, "globe-demo: %s\n", error.c_str());
        return 2;
    }
    return status;
}

}  // namespace sim
