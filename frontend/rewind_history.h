// The window's rewind: the machine's state after each of the latest passes,
// kept in bounded memory and handed back newest first.
//
// The newest state is kept whole; each older one as its difference from
// the state after it: the runs of bytes that changed, which a pass keeps
// small (a pass of the demo changes about 35 KB, most of it the panel's
// pixels). A step back undoes one difference. When either bound is reached
// the oldest state goes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

namespace frontend {

// The bounds: over ten seconds of passes at the window's 60 a second and
// at the firmware's own pace (a 15 ms pass: 66 a second), in at most this
// many bytes (the newest state whole included): room for 800 passes that
// each change every byte of a firmware machine's state.
constexpr size_t REWIND_PASSES = 800;
constexpr size_t REWIND_BYTES = size_t{96} << 20;
#define REWIND_KEY_TEXT                                                                  \
    "held: rewind, one pass per frame, through the last 800 passes (13 s at\n"               \
    "                  60 a second, 12 s of the firmware at its own pace; at most 96 MB),\n" \
    "                  then go on from there"

class RewindHistory {
public:
    explicit RewindHistory(size_t maxStates = REWIND_PASSES, size_t maxBytes = REWIND_BYTES)
        : maxStates_(maxStates), maxBytes_(maxBytes) {}

    // The state after the latest pass, which becomes the newest.
    void push(const std::vector<uint8_t>& state);
    // The same, the state's bytes taken rather than copied: `state` is left
    // holding the memory of the newest before it (its contents unspecified),
    // for the next state to be written into.
    void take(std::vector<uint8_t>& state);
    // One step back: the newest state is dropped and the one before it
    // becomes the newest, copied to `out`; false when there is none before.
    bool stepBack(std::vector<uint8_t>& out);
    void clear();

    size_t states() const { return older_.size() + (newest_.empty() ? 0 : 1); }
    // The memory the states take: the newest whole, the differences packed.
    size_t bytes() const { return bytes_ + newest_.size(); }

private:
    struct Difference {
        size_t size;  // of the older state
        std::vector<uint8_t> packed;
    };
    static void encode(const std::vector<uint8_t>& older, const std::vector<uint8_t>& newer,
                       std::vector<uint8_t>& out);
    static void decode(const Difference& d, const std::vector<uint8_t>& newer, std::vector<uint8_t>& out);
    // Before `newer` becomes the newest: the newest kept as its difference
    // from it; after: the oldest dropped down to the bounds.
    void keepNewestAgainst(const std::vector<uint8_t>& newer);
    void dropOldest();
    size_t maxStates_, maxBytes_;
    std::vector<uint8_t> newest_;
    std::deque<Difference> older_;  // back(): the state just before newest_
    size_t bytes_ = 0;              // of the packed differences
    std::vector<uint8_t> scratch_;
};

}  // namespace frontend
