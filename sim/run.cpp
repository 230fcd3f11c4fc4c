#include "sim/run.h"

#include <stdio.h>

namespace sim {

void Run::fail(const std::string& line) { fprintf(stderr, "globe-demo: %s\n", line.c_str()); }

bool Run::start(int recordRate) {
    std::string error;
    if (!outputs_.reserve(o_, error) || (!o_.record.empty() && !recorder_.start(o_.record, recordRate, error))) {
        fail(error);
        return false;
    }
    return true;
}

Run::Pass Run::pass(machines::ButtonSet hostHeld) {
    // Keeping every bus write costs time, so only the pass that may be the
    // last is kept: the last of --frames, or each one when the run has no end.
    const bool keep = outputs_.wantsTrace() && (o_.frames == 0 || passes_ + 1 == o_.frames);
    if (keep) {
        lastPass_.clear();
        machine_.panel().setRecorder(&lastPass_);
    }
    machine_.setButtons(hostHeld | o_.press.held(passes_));
    const machines::PassResult result = machine_.runPass();
    machine_.panel().setRecorder(nullptr);
    ++passes_;

    // A faulted pass is recorded too: it shows what was drawn before the fault.
    Pass outcome = Pass::Ran;
    if (recorder_.active()) {
        std::string error;
        if (!recorder_.addFrame(machine_.panel(), error)) {
            fail(error);
            if (!o_.record.empty() && recorder_.path() == o_.record) {
                status_ = 2;
                outcome = Pass::OutputFailed;
            }
        }
    }
    if (!result.ok) {
        fail(result.fault);
        if (status_ == 0)
            status_ = 1;
        return Pass::Faulted;
    }
    if (o_.stats) {
        const std::string line = machine_.passStats();
        if (!line.empty())
            printf("%s\n", line.c_str());
    }
    return outcome;
}

int Run::finish() {
    std::string error;
    if (recorder_.active() && !recorder_.finish(error)) {
        fail(error);
        status_ = 2;
    }
    if (status_ == 2)
        return status_;
    // A fault still leaves the panel as it was drawn so far, to be looked at.
    if (!outputs_.commit(machine_, lastPass_, error)) {
        fail(error);
        return 2;
    }
    if (o_.stats)
        fputs(machine_.finalStats().c_str(), stdout);
    fflush(stdout);
    return status_;
}

}  // namespace sim
