/*
 * Turns a key press or a controller button into what the window should do. Keys go through one
 * ordered table, searched from the top, where the first row that fits the key and its modifiers
 * wins. Controller buttons go through a plain switch that knows no modifiers and yields device
 * buttons only.
 */
#include "sim/input_map.h"

namespace sim {

const std::vector<KeyBinding>& keyBindings() {
    // Built once, on the first call, so the pointers bindingFor() returns into it stay good until
    // the program exits.
    static const std::vector<KeyBinding> bindings = {
        {SDLK_UP, 0, 0, Action::Button, machines::BTN_UP, "arrows"},
        {SDLK_DOWN, 0, 0, Action::Button, machines::BTN_DOWN, "arrows"},
        {SDLK_LEFT, 0, 0, Action::Button, machines::BTN_LEFT, "arrows"},
        {SDLK_RIGHT, 0, 0, Action::Button, machines::BTN_RIGHT, "arrows"},
        {SDLK_x, 0, 0, Action::Button, machines::BTN_A, "X"},
        {SDLK_z, 0, 0, Action::Button, machines::BTN_B, "Z"},
        {SDLK_ESCAPE, 0, 0, Action::Button, machines::BTN_RESET, "Esc"},
        {SDLK_RETURN, KMOD_ALT, 0, Action::Fullscreen, 0, "Alt+Enter"},
        {SDLK_KP_ENTER, KMOD_ALT, 0, Action::Fullscreen, 0, "Alt+Enter"},
        {SDLK_RETURN, 0, KMOD_ALT, Action::Button, machines::BTN_RESET, "Enter"},
        {SDLK_KP_ENTER, 0, KMOD_ALT, Action::Button, machines::BTN_RESET, "Enter"},
        {SDLK_r, KMOD_CTRL, 0, Action::Flash, 0, "Ctrl+R"},
        {SDLK_F12, 0, 0, Action::Screenshot, 0, "F12"},
        {SDLK_p, KMOD_CTRL, 0, Action::Pause, 0, "Ctrl+P"},
        {SDLK_n, KMOD_CTRL, 0, Action::Step, 0, "Ctrl+N"},
        {SDLK_TAB, 0, 0, Action::Turbo, 0, "Tab"},
        {SDLK_v, KMOD_CTRL, 0, Action::Record, 0, "Ctrl+V"},
        {SDLK_F11, 0, 0, Action::Fullscreen, 0, "F11"},
        {SDLK_q, KMOD_CTRL, 0, Action::Quit, 0, "Ctrl+Q"},
        {SDLK_F1, KMOD_SHIFT, 0, Action::QuickSave, 1, "Shift+F1..F4"},
        {SDLK_F2, KMOD_SHIFT, 0, Action::QuickSave, 2, "Shift+F1..F4"},
        {SDLK_F3, KMOD_SHIFT, 0, Action::QuickSave, 3, "Shift+F1..F4"},
        {SDLK_F4, KMOD_SHIFT, 0, Action::QuickSave, 4, "Shift+F1..F4"},
        {SDLK_F1, 0, KMOD_SHIFT, Action::QuickLoad, 1, "F1..F4"},
        {SDLK_F2, 0, KMOD_SHIFT, Action::QuickLoad, 2, "F1..F4"},
        {SDLK_F3, 0, KMOD_SHIFT, Action::QuickLoad, 3, "F1..F4"},
        {SDLK_F4, 0, KMOD_SHIFT, Action::QuickLoad, 4, "F1..F4"},
        {SDLK_BACKSPACE, 0, 0, Action::Rewind, 0, "Backspace"},
    };
    return bindings;
}

const KeyBinding* bindingFor(SDL_Keycode key, uint16_t mods) {
    for (const KeyBinding& b : keyBindings()) {
        if (b.key != key)
            continue;
        // SDL's KMOD_ALT, KMOD_CTRL and KMOD_SHIFT cover the left and the right key, so one shared
        // bit is enough. Return with Alt held stops at the Fullscreen row; without Alt it fails
        // here and goes on to the BTN_RESET row. A modifier the row does not name is ignored:
        // Ctrl+F1 still loads slot 1.
        if (b.modsNeeded && !(mods & b.modsNeeded))
            continue;
        if (mods & b.modsBarred)
            continue;
        return &b;
    }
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
    // 0 is the empty set, so an unmapped controller button holds nothing.
    default:
        return 0;
    }
}

}  // namespace sim
