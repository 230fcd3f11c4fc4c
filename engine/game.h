// The engine's frame loop and its state machine.
#pragma once

#include <stdint.h>

#include "engine/menu_state.h"
#include "engine/state.h"

class StateMachine {
public:
    void setState(State* s) { next_ = s; }
    State* getState() const { return next_; }

protected:
    State* current_ = nullptr;
    State* next_ = nullptr;
};

class Game : public StateMachine {
public:
    // Makes `first` the next state and runs the loop for ever.
    Game(const uint8_t* font, State* first);

    // One trip of the loop: a state switch if one is due, then the current
    // state's update. No pacing, no flush.
    void pass();

    // A rising edge on Reset: the menu becomes current once the running
    // update has returned. Safe to call from an interrupt.
    static void requestMenu() { menuRequested_ = true; }

    // Passes finished since power-on.
    static uint32_t passCount() { return passes_; }
    // Back to power-on state (the host's restart of the device).
    static void resetStatics();

private:
    friend class EngineSnapshot;  // the desktop's saved states
    MenuState menu_;
    static volatile bool menuRequested_;
    static uint32_t passes_;
};
