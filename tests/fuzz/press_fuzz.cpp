// libFuzzer target: the press-script parser must accept or refuse any text
// cleanly, and what it accepts must hold together; the passes a script
// holds, recorded (PressLog), give back a list that holds the same.
#include <stdint.h>
#include <stdlib.h>

#include "frontend/press_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto script = frontend::PressScript::parse(text, error);
    if (!script) {
        if (error.empty() || error.find('\n') != std::string::npos)
            abort();  // a refusal is always one line
        return 0;
    }
    for (const auto& p : script->presses()) {
        if (p.last < p.first || p.button == 0)
            abort();
        if ((script->held(p.first) & p.button) == 0 || (script->held(p.last) & p.button) == 0)
            abort();
    }
    constexpr uint64_t PASSES = 300;
    frontend::PressLog log;
    for (uint64_t pass = 0; pass < PASSES; ++pass)
        log.record(pass, script->held(pass));
    const std::string recorded = log.script();
    frontend::PressScript again;
    if (!recorded.empty()) {
        const auto parsed = frontend::PressScript::parse(recorded, error);
        if (!parsed)
            abort();
        again = *parsed;
    }
    for (uint64_t pass = 0; pass < PASSES + 2; ++pass)
        if (again.held(pass) != (pass < PASSES ? script->held(pass) : 0))
            abort();
    return 0;
}
