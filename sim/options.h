// The runner's command line, shared by the headless runs and the window.
#pragma once

#include <stdint.h>

#include <string>

#include "press_script.h"

namespace sim {

struct Options {
    bool headless = false;
    uint64_t frames = 0;  // 0: not given (the window then runs until closed)
    int32_t startFrame = 0;
    PressScript press;
    int64_t clockStepMs = -1;  // < 0: the host's monotonic clock
    std::string dump;
    std::string screenshot;
    std::string trace;
    std::string serial;
    std::string record;
    std::string firmware;
    bool stats = false;
    std::string profile;
    uint64_t passBudget = 0;  // cycles; 0: the firmware emulator's default
    bool checkAlignment = false;
    int scale = 3;
    bool fullscreen = false;
    int fps = 60;
    bool fpsGiven = false;  // --fps was given (else firmware runs keep the device's own time)
    std::string gdb;        // [HOST:]PORT
    std::string itrace;
    uint64_t itraceFirst = 0, itraceLast = 0;  // passes from 1; 0: the last pass
};

enum class ParseOutcome { Run, ExitOk, ExitError };

// Fills `options`; on --help or an error, `message` holds what to print
// (the help text on standard output, or one error line for standard error).
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options, std::string& message);

}  // namespace sim
