// Scripted input for the window, for tests: key and controller events fed
// through the same event queue as the real ones, at given passes.
//
// "escape@10,x@20-22,ctrl+r@40,pad:start@50": each item is a key (an SDL
// key name, with optional ctrl+, alt+ and shift+) or pad:BUTTON (an SDL
// controller button name), held from the start of pass FIRST until the start
// of pass LAST + 1 (LAST defaults to FIRST).
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ScriptedInput {
    bool pad = false;
    int32_t code = 0;   // SDL_Keycode, or SDL_GameControllerButton when pad
    uint16_t mods = 0;  // SDL_Keymod
    uint64_t first = 0;
    uint64_t last = 0;
};

std::optional<std::vector<ScriptedInput>> parseWindowScript(const std::string& text, std::string& error);

}  // namespace sim
