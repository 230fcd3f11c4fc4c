/*
 * Turns key presses and game controller buttons into the device's buttons and the runner's own
 * actions. One constant table serves both sides: bindingFor() scans it for the first row that fits
 * a key and its modifiers, and keysHelp() builds the key list from the same rows, so a row added
 * there works and is documented at once. Controller buttons don't go through the table;
 * padButton() maps them directly.
 */
#include "sim/input_map.h"

#include <algorithm>

#include "frontend/rewind_history.h"

namespace sim {
namespace {

// Rows that do the same thing share one text, since keysHelp() merges rows whose help is equal; a
// differing character would split them into two lines.
constexpr const char* RESET_HELP = "Reset: the engine's pause menu";
constexpr const char* FULLSCREEN_HELP = "fullscreen";
constexpr const char* QUICK_SAVE_HELP = "save the state in slot 1-4 (kept for the session)";
constexpr const char* QUICK_LOAD_HELP = "load the state of slot 1-4";

}  // namespace

// Built on the first call and never changed afterwards, so the pointers bindingFor() hands out
// stay valid. A row's `button` must be read according to its action: for quick save and quick load
// it is a slot number, not a button mask.
const std::vector<KeyBinding>& keyBindings() {
    // In the order --help lists them; a key with a modifier and the same key
    // alone never both match (the one without bars the modifier).
    static const std::vector<KeyBinding> bindings = {
        {SDLK_UP, 0, 0, Action::Button, machines::BTN_UP, "arrows", "direction buttons (the pause menu)"},
        {SDLK_DOWN, 0, 0, Action::Button, machines::BTN_DOWN, "arrows", "direction buttons (the pause menu)"},
        {SDLK_LEFT, 0, 0, Action::Button, machines::BTN_LEFT, "arrows", "direction buttons (the pause menu)"},
        {SDLK_RIGHT, 0, 0, Action::Button, machines::BTN_RIGHT, "arrows", "direction buttons (the pause menu)"},
        {SDLK_x, 0, 0, Action::Button, machines::BTN_A, "X", "A"},
        {SDLK_z, 0, 0, Action::Button, machines::BTN_B, "Z", "B"},
        {SDLK_ESCAPE, 0, 0, Action::Button, machines::BTN_RESET, "Esc", RESET_HELP},
        {SDLK_RETURN, 0, KMOD_ALT, Action::Button, machines::BTN_RESET, "Enter", RESET_HELP},
        {SDLK_KP_ENTER, 0, KMOD_ALT, Action::Button, machines::BTN_RESET, "Enter", RESET_HELP},
        {SDLK_r, KMOD_CTRL, 0, Action::Flash, 0, "Ctrl+R", "Flash: restart the device"},
        {SDLK_F12, 0, 0, Action::Screenshot, 0, "F12", "PNG screenshot at the window's scale, to a timestamped file here"},
        {SDLK_p, KMOD_CTRL, 0, Action::Pause, 0, "Ctrl+P", "pause"},
        {SDLK_n, KMOD_CTRL, 0, Action::Step, 0, "Ctrl+N", "one pass while paused"},
        {SDLK_TAB, 0, 0, Action::Turbo, 0, "Tab", "held: no frame limit"},
        {SDLK_F11, 0, 0, Action::Fullscreen, 0, "F11", FULLSCREEN_HELP},
        {SDLK_RETURN, KMOD_ALT, 0, Action::Fullscreen, 0, "Alt+Enter", FULLSCREEN_HELP},
        {SDLK_KP_ENTER, KMOD_ALT, 0, Action::Fullscreen, 0, "Alt+Enter", FULLSCREEN_HELP},
        {SDLK_v, KMOD_CTRL, 0, Action::Record, 0, "Ctrl+V",
         "start or stop recording (the window's scale), to a timestamped file here"},
        {SDLK_F1, KMOD_SHIFT, 0, Action::QuickSave, 1, "Shift+F1..F4", QUICK_SAVE_HELP},
        {SDLK_F2, KMOD_SHIFT, 0, Action::QuickSave, 2, "Shift+F1..F4", QUICK_SAVE_HELP},
        {SDLK_F3, KMOD_SHIFT, 0, Action::QuickSave, 3, "Shift+F1..F4", QUICK_SAVE_HELP},
        {SDLK_F4, KMOD_SHIFT, 0, Action::QuickSave, 4, "Shift+F1..F4", QUICK_SAVE_HELP},
        {SDLK_F1, 0, KMOD_SHIFT, Action::QuickLoad, 1, "F1..F4", QUICK_LOAD_HELP},
        {SDLK_F2, 0, KMOD_SHIFT, Action::QuickLoad, 2, "F1..F4", QUICK_LOAD_HELP},
        {SDLK_F3, 0, KMOD_SHIFT, Action::QuickLoad, 3, "F1..F4", QUICK_LOAD_HELP},
        {SDLK_F4, 0, KMOD_SHIFT, Action::QuickLoad, 4, "F1..F4", QUICK_LOAD_HELP},
        {SDLK_BACKSPACE, 0, 0, Action::Rewind, 0, "Backspace", REWIND_KEY_TEXT},
        {SDLK_q, KMOD_CTRL, 0, Action::Quit, 0, "Ctrl+Q", "quit (or close the window)"},
    };
    return bindings;
}

std::string keysHelp() {
    // One line for each thing a key does, naming its keys (each once), in
    // the table's order; a help of several lines goes on under its first.
    std::vector<std::pair<std::string, const char*>> lines;
    for (const KeyBinding& b : keyBindings()) {
        // Compares the text rather than the pointers, because equal literals need not share an
        // address.
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const auto& l) { return std::string(l.second) == b.help; });
        if (it == lines.end()) {
            // The ", " on both sides makes only a whole label match: "Enter" is found in "Esc,
            // Enter" and not added again for the keypad, but would not be found inside
            // "Alt+Enter".
            lines.emplace_back(b.label, b.help);
        } else if ((", " + it->first + ", ").find(std::string(", ") + b.label + ", ") == std::string::npos) {
            it->first += std::string(", ") + b.label;
        }
    }
    std::string out;
    for (const auto& [keys, help] : lines) {
        std::string line = "  " + keys;
        // Pads the keys to 18 columns, or by one space when they are longer, so resize() never
        // cuts a label: "  arrows" is 8 characters and gets 10 spaces.
        line.resize(std::max<size_t>(line.size() + 1, 18), ' ');
        out += line + help + "\n";
    }
    return out;
}

const KeyBinding* bindingFor(SDL_Keycode key, uint16_t mods) {
    for (const KeyBinding& b : keyBindings()) {
        if (b.key != key)
            continue;
        // One common bit is enough, as KMOD_CTRL and its like cover both the left and the right
        // key.
        if (b.modsNeeded && !(mods & b.modsNeeded))
            continue;
        // Alt+Enter is refused here by the Reset row and goes on to the fullscreen row. Modifiers
        // a row neither needs nor bars are ignored, so Ctrl+X still presses A.
        if (mods & b.modsBarred)
            continue;
        return &b;
    }
    // Reached by R without Ctrl, for example.
    return nullptr;
}

machines::ButtonSet padButton(SDL_GameControllerButton button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        return machines::BTN_A;
    case SDL_CONTROLLER_BUTTON_B:
        return machines::BTN_B;
    case SDL_CONTROLLER_BUTTON_START:
        return machines::BTN_RESET;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return machines::BTN_UP;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return machines::BTN_DOWN;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return machines::BTN_LEFT;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return machines::BTN_RIGHT;
    // Shoulder buttons, sticks and the rest hold nothing: 0 has no button's bit set.
    default:
        return 0;
    }
}

}  // namespace sim
