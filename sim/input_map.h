// What the window's keys and game controllers do: the device's buttons and
// the runner's own controls.
#pragma once

#include <SDL_gamecontroller.h>
#include <SDL_keycode.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "machines/machine.h"
#include "frontend/held_buttons.h"

namespace sim {

enum class Action {
    None,
    Button,      // holds `button` while the key is down
    Flash,       // holds Flash for one pass: the device restarts
    Screenshot,  // PNG of the panel
    Pause,       // pause or resume the passes
    Step,        // one pass while paused
    Turbo,       // no frame limit while the key is down
    Record,      // start or stop recording
    Fullscreen,  // toggle fullscreen
    QuickSave,   // the machine's state into a slot
    QuickLoad,   // the machine's state from a slot
    Rewind,      // back one pass per frame while the key is down
    Quit,        // close the window and end the run
};

struct KeyBinding {
    SDL_Keycode key;
    uint16_t modsNeeded;  // one of these must be down (0: none needed)
    uint16_t modsBarred;  // none of these may be down
    Action action;
    machines::ButtonSet button;   // for Action::Button; the slot (1-4) for QuickSave and QuickLoad
    const char* label;  // as the key list in --help names it
    const char* help;   // what it does, in --help
};

// Every binding, in the order they are tried (a modified key before the
// same key alone).
const std::vector<KeyBinding>& keyBindings();

// The key list of --help, a line for each thing the keys do, from the table.
std::string keysHelp();

// The binding a key press with these modifiers selects, or nullptr.
const KeyBinding* bindingFor(SDL_Keycode key, uint16_t mods);

// The device button a controller button holds, or 0.
machines::ButtonSet padButton(SDL_GameControllerButton button);

// Sources for HeldButtons: a keyboard key, or button `b` of controller `id`.
inline int64_t keySource(SDL_Keycode key) { return static_cast<int64_t>(static_cast<uint32_t>(key)); }
inline int64_t padSource(int32_t id, int b) {
    return (int64_t{1} << 40) + (static_cast<int64_t>(static_cast<uint32_t>(id)) << 8) + b;
}

}  // namespace sim
