/*
 * Runs a pause screen whose buttons move through a short list and act on the chosen item. Opening
 * it stores the state to go back to, resets the selection and paints; after that each update reads
 * the buttons and repaints only when something changed. Choosing the first item paints nothing: it
 * sets the stored state aside for takeResume to hand out.
 */
#include "platform/engine/menu_state.h"

#include "platform/engine/button.h"
#include "platform/engine/clock.h"
#include "platform/engine/game.h"
#include "platform/engine/text.h"

namespace {

constexpr int32_t TITLE_Y = 40;
constexpr int32_t ITEMS_Y = 60;
constexpr int32_t ITEM_STEP = 12;
constexpr int32_t MESSAGE_Y = 120;
constexpr int32_t TEXT_X = 60;
constexpr int32_t WHITE = 0xFFFF;
constexpr int32_t YELLOW = 0xFFE0;
constexpr int32_t GREY = 0x8410;
constexpr int VOLUME_STEPS = 8;

}  // namespace

const char* const MenuState::ITEMS[ITEM_COUNT] = {"Continue", "Change Game", "Volume", "Statistics"};

MenuState::MenuState(const uint8_t* font) : screen_(font) {}

// Leaves volume_ alone, so the level outlasts closing and reopening the menu.
void MenuState::open(State* resumed) {
    resumed_ = resumed;
    resume_ = nullptr;
    selected_ = 0;
    message_ = nullptr;
    screen_.clear(0);
    draw();
}

// Hands the state over once: further calls give null until Continue is chosen again.
State* MenuState::takeResume() {
    State* s = resume_;
    resume_ = nullptr;
    return s;
}

void MenuState::update() {
    ++passes_;
    bool changed = false;
    if (Button::Up.justPressed()) {
        // Adding ITEM_COUNT - 1 steps back without going negative: of four items, 0 becomes 3.
        selected_ = (selected_ + ITEM_COUNT - 1) % ITEM_COUNT;
        changed = true;
    }
    if (Button::Down.justPressed()) {
        selected_ = (selected_ + 1) % ITEM_COUNT;
        changed = true;
    }
    if (Button::A.justPressed()) {
        changed = true;
        switch (selected_) {
        case 0:
            resume_ = resumed_;
            // Leaves before the redraw, even if Up or Down also moved the selection in this pass.
            return;
        case 1:
            message_ = "No other game here";
            break;
        case 2:
            // Runs from 0 to 8 and wraps: 8 becomes 0.
            volume_ = (volume_ + 1) % (VOLUME_STEPS + 1);
            message_ = nullptr;
            break;
        default:
            // Clearing the message lets draw() reach the statistics line, with figures taken at
            // that moment.
            message_ = nullptr;
            break;
        }
    }
    if (changed)
        draw();
}

void MenuState::draw() {
    screen_.fillRect(0, TITLE_Y - 4, LCDWIDTH, MESSAGE_Y + 20 - TITLE_Y, 0);
    screen_.setTextColor(WHITE);
    screen_.setTextPosition(SFixed(TEXT_X), SFixed(TITLE_Y));
    screen_.println("Paused");
    for (int i = 0; i < ITEM_COUNT; ++i) {
        Text<32> line;
        line += i == selected_ ? "> " : "  ";
        line += ITEMS[i];
        if (i == 2) {
            line += ": ";
            line.appendInt(volume_);
        }
        screen_.setTextColor(i == selected_ ? YELLOW : WHITE);
        screen_.setTextPosition(SFixed(TEXT_X), SFixed(ITEMS_Y + i * ITEM_STEP));
        screen_.println(line.c_str());
    }
    screen_.setTextColor(GREY);
    screen_.setTextPosition(SFixed(TEXT_X), SFixed(MESSAGE_Y));
    // A message hides the selected item's own line until it is cleared.
    if (message_) {
        screen_.println(message_);
    } else if (selected_ == 3) {
        Text<48> stats;
        stats += "Passes ";
        stats.appendUnsigned(Game::passCount());
        stats += "  Up ";
        stats.appendUnsigned(static_cast<uint32_t>(clockMillis() / 1000));
        stats += " s";
        screen_.println(stats.c_str());
    } else if (selected_ == 2) {
        screen_.println("A: louder (no sound here)");
    }
}
