/*
 * Runs the pause menu: it tracks the selected item, acts on button edges and repaints its part of
 * the screen only after a press that counts or when the shown second is out of date. Opening it
 * stores the interrupted state and paints at once. Choosing Continue only records that state in
 * resume_; the engine's loop collects it through takeResume on its next pass, before it would
 * update the menu again.
 */
#include "engine/menu_state.h"

#include "engine/button.h"
#include "engine/clock.h"
#include "engine/text.h"

namespace {

constexpr int32_t TITLE_Y = 40;
constexpr int32_t ITEMS_Y = 60;
constexpr int32_t ITEM_STEP = 12;
constexpr int32_t MESSAGE_Y = 120;
constexpr int32_t TEXT_X = 60;
constexpr int32_t WHITE = 0xFFFF;
constexpr int32_t YELLOW = 0xFFE0;
constexpr int32_t GREY = 0x8410;
constexpr int32_t MESSAGE_H = 8;

}  // namespace

const char* const MenuState::ITEMS[ITEM_COUNT] = {"Continue", "Change Game", "Volume", "Statistics"};

MenuState::MenuState(const uint8_t* font) : screen_(font) {}

void MenuState::open(State* resumed) {
    resumed_ = resumed;
    resume_ = nullptr;
    selected_ = 0;
    message_ = nullptr;
    // Take the buttons' present readings: one already held as the menu
    // opens (A pressed together with Reset, say) acts only when pressed again.
    Button::Up.justPressed();
    Button::Down.justPressed();
    Button::Left.justPressed();
    Button::Right.justPressed();
    Button::A.justPressed();
    // Game makes the menu current without calling init, so the first picture has to be painted
    // here.
    screen_.clear(0);
    draw();
}

// Clears the request as it is read, so one Continue resumes once.
State* MenuState::takeResume() {
    State* s = resume_;
    resume_ = nullptr;
    return s;
}

void MenuState::update() {
    bool changed = false;
    if (Button::Up.justPressed()) {
        // Adding ITEM_COUNT first keeps the remainder from going negative: 0 wraps to the last
        // item.
        selected_ = (selected_ + ITEM_COUNT - 1) % ITEM_COUNT;
        message_ = nullptr;
        changed = true;
    }
    if (Button::Down.justPressed()) {
        selected_ = (selected_ + 1) % ITEM_COUNT;
        message_ = nullptr;
        changed = true;
    }
    // Left and right set the volume while it is selected.
    const bool left = Button::Left.justPressed();
    const bool right = Button::Right.justPressed();
    // Both buttons are polled whatever is selected, so one held since another item does not act on
    // reaching Volume.
    if (selected_ == 2 && left && volume_ > 0) {
        --volume_;
        changed = true;
    }
    if (selected_ == 2 && right && volume_ < VOLUME_STEPS) {
        ++volume_;
        changed = true;
    }
    if (Button::A.justPressed()) {
        changed = true;
        switch (selected_) {
        case 0:
            resume_ = resumed_;
            // No redraw is needed: the resumed state takes over at the next pass.
            return;
        case 1:
            message_ = "No other game here";
            break;
        case 2:
            // A steps up and wraps from VOLUME_STEPS to 0, whereas Left and Right stop at the
            // ends.
            volume_ = (volume_ + 1) % (VOLUME_STEPS + 1);
            message_ = nullptr;
            break;
        default:
            message_ = nullptr;
            break;
        }
    }
    if (changed) {
        draw();
    } else if (selected_ == 3 && !message_ && clockMillis() / 1000 != shownSecond_) {
        // The statistics go on counting while they are shown.
        drawMessage();
    }
}

void MenuState::draw() {
    // Clears rows 36 to 135, which hold the title, the items and the message line.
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
    drawMessage();
}

// The grey line under the items: a message, the statistics or a hint.
void MenuState::drawMessage() {
    screen_.fillRect(0, MESSAGE_Y, LCDWIDTH, MESSAGE_H, 0);
    screen_.setTextColor(GREY);
    screen_.setTextPosition(SFixed(TEXT_X), SFixed(MESSAGE_Y));
    if (message_) {
        screen_.println(message_);
    } else if (selected_ == 3) {
        // Kept so that update repaints the statistics only once the second has changed.
        shownSecond_ = clockMillis() / 1000;
        Text<48> stats;
        stats += "Passes ";
        stats.appendUnsigned(passes_);
        stats += "  Up ";
        stats.appendUnsigned(static_cast<uint32_t>(shownSecond_));
        stats += " s";
        screen_.println(stats.c_str());
    } else if (selected_ == 2) {
        screen_.println("Left/Right; no sound here");
    }
}
