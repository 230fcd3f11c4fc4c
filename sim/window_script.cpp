/*
 * Turns the text of a window script into a list of inputs, in the order written. The text is cut
 * at commas, and each item is split at its '@' into what is pressed and when. A cursor moves over
 * the first half as prefixes are recognised, and SDL looks up the name that remains. The first bad
 * item ends the parse with a message in `error` and no list, even if earlier items were good.
 */
#include "sim/window_script.h"

#include "frontend/press_script.h"

#include <SDL_gamecontroller.h>
#include <SDL_keyboard.h>

namespace sim {
namespace {

// Folds only `s` to lower case, so `prefix` must be given in lower case. `at` moves past the
// prefix on a match and stays put otherwise, which lets callers try one prefix after another. It
// must not exceed s.size(), or the unsigned subtraction wraps.
bool startsWith(const std::string& s, const char* prefix, size_t& at) {
    const std::string p = prefix;
    if (s.size() - at < p.size())
        return false;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != p[i])
            return false;
    }
    at += p.size();
    return true;
}

}  // namespace

std::optional<std::vector<ScriptedInput>> parseWindowScript(const std::string& text, std::string& error) {
    std::vector<ScriptedInput> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        // Past the last item this exceeds text.size() and ends the loop. A trailing comma is
        // accepted, but an empty item between commas fails the '@' check.
        start = end + 1;

        // The last '@' separates the halves, so "@@5" means the key "@" at pass 5.
        const size_t atSign = item.rfind('@');
        if (atSign == std::string::npos || atSign == 0) {
            error = "input '" + item + "': expected KEY@PASS or KEY@FIRST-LAST";
            return std::nullopt;
        }
        ScriptedInput in;
        const std::string what = item.substr(0, atSign);
        size_t at = 0;
        if (startsWith(what, "pad:", at)) {
            in.pad = true;
            in.code = SDL_GameControllerGetButtonFromString(what.substr(at).c_str());
            if (in.code == SDL_CONTROLLER_BUTTON_INVALID) {
                error = "input '" + item + "': unknown controller button";
                return std::nullopt;
            }
        } else {
            // Modifiers may come in any order; each match restarts the checks from the new
            // position.
            for (bool more = true; more;) {
                more = false;
                if (startsWith(what, "ctrl+", at)) {
                    in.mods |= KMOD_LCTRL;
                    more = true;
                } else if (startsWith(what, "alt+", at)) {
                    in.mods |= KMOD_LALT;
                    more = true;
                } else if (startsWith(what, "shift+", at)) {
                    in.mods |= KMOD_LSHIFT;
                    more = true;
                }
            }
            in.code = SDL_GetKeyFromName(what.substr(at).c_str());
            if (in.code == SDLK_UNKNOWN) {
                error = "input '" + item + "': unknown key";
                return std::nullopt;
            }
        }
        const std::string when = item.substr(atSign + 1);
        const size_t dash = when.find('-');
        const auto first = frontend::parsePassNumber(when.substr(0, dash));
        // Without a dash both ends are the same pass: "10" gives 10 to 10, "20-22" gives 20 to 22,
        // and "22-20" is refused below.
        const auto last = dash == std::string::npos ? first : frontend::parsePassNumber(when.substr(dash + 1));
        if (!first || !last || *last < *first) {
            error = "input '" + item + "': bad pass '" + when + "'";
            return std::nullopt;
        }
        in.first = *first;
        in.last = *last;
        out.push_back(in);
    }
    return out;
}

}  // namespace sim
