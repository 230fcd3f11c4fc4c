// The engine's pause menu, opened by a rising edge on Reset.
#pragma once

#include <stdint.h>

#include "engine/direct.h"
#include "engine/state.h"

class MenuState : public State {
public:
    static constexpr int ITEM_COUNT = 4;
    static const char* const ITEMS[ITEM_COUNT];

    explicit MenuState(const uint8_t* font);

    // Called when the menu becomes current; `resumed` is the state that
    // "Continue" gives control back to.
    void open(State* resumed);
    void update() override;

    int selected() const { return selected_; }
    int volume() const { return volume_; }

    // The state the engine switches back to, or nullptr while the menu stays.
    State* takeResume();
    State* resumed() const { return resumed_; }

    // The passes the engine has finished, for the statistics line; the
    // engine sets it before each of the menu's passes.
    void setPassCount(uint32_t passes) { passes_ = passes; }

    static constexpr int VOLUME_STEPS = 8;

private:
    friend class EngineSnapshot;  // the desktop's saved states
    void draw();
    void drawMessage();

    Direct screen_;
    State* resumed_ = nullptr;
    State* resume_ = nullptr;
    int selected_ = 0;
    int volume_ = 4;
    const char* message_ = nullptr;
    int64_t shownSecond_ = -1;  // the uptime the statistics line shows
    uint32_t passes_ = 0;
};
