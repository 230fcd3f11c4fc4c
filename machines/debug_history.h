// What a debugger keeps of the past, so that it can run the firmware
// backwards: snapshots of the whole machine (checkpoints) taken as it runs,
// and the buttons each pass began with. Any moment since the first
// checkpoint is reached again by restoring the nearest checkpoint before it
// and running on from there, the run being deterministic.
//
// The record stays within a fixed number of bytes: once it is full, a
// checkpoint is dropped for each one added, the one whose neighbours are
// closest together for its age, so that recent checkpoints stay one
// interval apart and older ones thin out geometrically. The first one (the
// beginning of the history) stays.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "machines/buttons.h"

namespace machines {

class DebugHistory {
public:
    // A checkpoint every this many cycles of a run forward (5.5 ms at 48 MHz).
    static constexpr uint64_t INTERVAL = uint64_t{1} << 18;
    // The most bytes the checkpoints take together (and one more, the
    // moment the run had reached, while the debugger looks at the past).
    static constexpr size_t BUDGET = size_t{48} << 20;

    struct Checkpoint {
        uint64_t cycles = 0;        // the moment: the cycle count since power-on
        uint64_t instructions = 0;  // and the instructions run by then
        uint64_t passes = 0;        // passes ended by then
        // The debugger changed the machine here: a run forward that arrives
        // at this moment goes on from this state, not the one it computed.
        bool edit = false;
        std::vector<uint8_t> state;
    };

    explicit DebugHistory(size_t budget = BUDGET) : budget_(budget) {}

    bool empty() const { return checkpoints_.empty(); }
    size_t count() const { return checkpoints_.size(); }
    // The checkpoints' bytes, with the buttons' log.
    size_t bytes() const { return bytes_ + buttons_.size() * sizeof(ButtonSet); }
    size_t budget() const { return budget_; }
    void clear();

    // Adds a checkpoint at or after the newest one (one at the same moment
    // is replaced), then thins the record to its budget.
    void add(Checkpoint checkpoint);
    // Drops the checkpoints after `cycles`: that future is no longer the
    // machine's.
    void dropAfter(uint64_t cycles);

    const Checkpoint& oldest() const { return checkpoints_.front(); }
    const Checkpoint& newest() const { return checkpoints_.back(); }
    // The newest checkpoint before `cycles` (or at it, with `orAt`) with
    // fewer than `instructions` run; nullptr when there is none.
    const Checkpoint* before(uint64_t cycles, bool orAt, uint64_t instructions = UINT64_MAX) const;
    // The oldest edit after `cycles`; nullptr when there is none.
    const Checkpoint* editAfter(uint64_t cycles) const;

    // The buttons pass `pass` (from 1) began with, as recorded; false when
    // it was not recorded (it has not begun in this history).
    bool buttons(uint64_t pass, ButtonSet& held) const;
    void recordButtons(uint64_t pass, ButtonSet held);

private:
    void thin();
    void erase(size_t from, size_t to);

    size_t budget_;
    size_t bytes_ = 0;
    std::vector<Checkpoint> checkpoints_;  // oldest first
    std::deque<ButtonSet> buttons_;        // of passes firstPass_, firstPass_ + 1, ...
    uint64_t firstPass_ = 1;
};

}  // namespace machines
