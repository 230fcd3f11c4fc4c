#include "machines/debug_history.h"

#include <algorithm>

namespace machines {

void DebugHistory::clear() {
    checkpoints_.clear();
    buttons_.clear();
    firstPass_ = 1;
    bytes_ = 0;
}

void DebugHistory::add(Checkpoint checkpoint) {
    if (!checkpoints_.empty() && checkpoints_.back().cycles >= checkpoint.cycles)
        dropAfter(checkpoint.cycles - 1);
    bytes_ += checkpoint.state.size();
    checkpoints_.push_back(std::move(checkpoint));
    thin();
}

void DebugHistory::dropAfter(uint64_t cycles) {
    const auto from = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), cycles,
                                       [](uint64_t c, const Checkpoint& k) { return c < k.cycles; });
    erase(static_cast<size_t>(from - checkpoints_.begin()), checkpoints_.size());
}

void DebugHistory::erase(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        bytes_ -= checkpoints_[i].state.size();
    checkpoints_.erase(checkpoints_.begin() + static_cast<ptrdiff_t>(from),
                       checkpoints_.begin() + static_cast<ptrdiff_t>(to));
}

// Drops checkpoints until the record fits: each time the one whose
// neighbours lie closest together measured against its age, so that the
// gaps grow in proportion to how far back they are. An edit cannot go (a
// run from before it would miss the change); when only edits are left
// between the first and the last, the history begins at the oldest edit.
void DebugHistory::thin() {
    while (bytes() > budget_ && checkpoints_.size() > 2) {
        const uint64_t now = checkpoints_.back().cycles;
        size_t drop = 0;
        double best = 0;
        for (size_t i = 1; i + 1 < checkpoints_.size(); ++i) {
            if (checkpoints_[i].edit)
                continue;
            const double gap = static_cast<double>(checkpoints_[i + 1].cycles - checkpoints_[i - 1].cycles);
            const double cost = gap / static_cast<double>(now - checkpoints_[i].cycles);
            if (drop == 0 || cost < best) {
                drop = i;
                best = cost;
            }
        }
        if (drop != 0) {
            erase(drop, drop + 1);
            continue;
        }
        erase(0, 1);
        // The passes before the history's beginning are never run again.
        while (!buttons_.empty() && firstPass_ <= checkpoints_.front().passes) {
            buttons_.pop_front();
            ++firstPass_;
        }
    }
}

const DebugHistory::Checkpoint* DebugHistory::before(uint64_t cycles, bool orAt, uint64_t instructions) const {
    for (auto it = checkpoints_.rbegin(); it != checkpoints_.rend(); ++it)
        if ((it->cycles < cycles || (orAt && it->cycles == cycles)) && it->instructions < instructions)
            return &*it;
    return nullptr;
}

const DebugHistory::Checkpoint* DebugHistory::editAfter(uint64_t cycles) const {
    for (const Checkpoint& k : checkpoints_)
        if (k.cycles > cycles && k.edit)
            return &k;
    return nullptr;
}

bool DebugHistory::buttons(uint64_t pass, ButtonSet& held) const {
    if (pass < firstPass_ || pass - firstPass_ >= buttons_.size())
        return false;
    held = buttons_[static_cast<size_t>(pass - firstPass_)];
    return true;
}

void DebugHistory::recordButtons(uint64_t pass, ButtonSet held) {
    if (buttons_.empty())
        firstPass_ = pass;
    // Passes are begun one after the other; one begun again (after an edit
    // in the past) keeps the buttons it first had.
    if (pass == firstPass_ + buttons_.size())
        buttons_.push_back(held);
}

}  // namespace machines
