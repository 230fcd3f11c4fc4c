/*
 * Keeps one entry per holding source and a latch of the buttons pressed since the last pass;
 * takeForPass merges both but clears only the latch.
 */
#include "frontend/held_buttons.h"

namespace frontend {

void HeldButtons::press(int64_t source, machines::ButtonSet button) {
    if (!button)
        return;
    latched_ |= button;
    // A source has one entry, so pressing it with another button replaces the first; the latch
    // still gives both to the next pass.
    for (auto& [s, b] : held_) {
        if (s == source) {
            b = button;
            return;
        }
    }
    held_.emplace_back(source, button);
}

void HeldButtons::release(int64_t source) { releaseRange(source, source); }

void HeldButtons::releaseRange(int64_t first, int64_t last) {
    std::erase_if(held_, [&](const auto& h) { return first <= h.first && h.first <= last; });
}

void HeldButtons::releaseAll() { held_.clear(); }

void HeldButtons::pulse(machines::ButtonSet button) { latched_ |= button; }

machines::ButtonSet HeldButtons::held() const {
    machines::ButtonSet all = 0;
    for (const auto& h : held_)
        all |= h.second;
    return all;
}

machines::ButtonSet HeldButtons::takeForPass() {
    const machines::ButtonSet out = held() | latched_;
    latched_ = 0;
    return out;
}

}  // namespace frontend
