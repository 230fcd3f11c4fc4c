// libFuzzer target: the command line. The input is split at NUL bytes into
// arguments; parsing must end in a run, help or one error line, never a crash.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sim/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"globe-demo"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    sim::Options options;
    std::string message;
    const auto outcome = sim::parseOptions(static_cast<int>(argv.size()), argv.data(), options, message);
    if (outcome == sim::ParseOutcome::ExitError && (message.empty() || message.find('\n') != std::string::npos))
        abort();
    if (outcome == sim::ParseOutcome::Run && options.headless && options.frames == 0)
        abort();
    return 0;
}
