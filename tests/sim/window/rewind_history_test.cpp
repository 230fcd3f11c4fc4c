// The rewind's history: states come back newest first, byte for byte, also
// when their sizes differ, and the oldest go once either bound is reached.
#include <gtest/gtest.h>

#include <random>

#include "frontend/rewind_history.h"

namespace {

// A state like a pass's: mostly what the one before held, some bytes new.
std::vector<std::vector<uint8_t>> passes(int count, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::vector<uint8_t>> states;
    std::vector<uint8_t> s(size);
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 50; ++k)
            s[random() % s.size()] = static_cast<uint8_t>(random());
        // Now and then a state of another size (a firmware state with its
        // flash, a longer fault line).
        std::vector<uint8_t> state = s;
        if (i % 7 == 3)
            state.resize(size + 1 + random() % 100, 0x5A);
        if (i % 11 == 5)
            state.resize(size / 2);
        states.push_back(state);
    }
    return states;
}

TEST(RewindHistory, StepsBackThroughEveryStateExactly) {
    const auto states = passes(60, 4000, 1);
    // Each state copied in (push), or taken (take) from one buffer that the
    // page writes every state into, which then holds the history's memory.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "take" : "push");
        frontend::RewindHistory h(100, 1 << 20);
        std::vector<uint8_t> buffer;
        for (const auto& s : states) {
            if (taken) {
                buffer.assign(s.begin(), s.end());
                h.take(buffer);
            } else {
                h.push(s);
            }
        }
        EXPECT_EQ(h.states(), states.size());
        std::vector<uint8_t> out;
        for (size_t i = states.size() - 1; i-- > 0;) {
            ASSERT_TRUE(h.stepBack(out)) << i;
            ASSERT_TRUE(out == states[i]) << "state " << i;
        }
        EXPECT_FALSE(h.stepBack(out)) << "nothing before the first";
        EXPECT_EQ(h.states(), 1u);
        // Going on from there: the history grows again from the state stepped to.
        buffer = states[5];
        if (taken)
            h.take(buffer);
        else
            h.push(buffer);
        ASSERT_TRUE(h.stepBack(out));
        EXPECT_TRUE(out == states[0]);
    }
}

TEST(RewindHistory, KeepsTheNewestWithinBothBounds) {
    const auto states = passes(200, 4000, 2);
    const struct {
        size_t maxStates, maxBytes;
    } cases[] = {{10, 1 << 20}, {1000, 20000}};
    for (const auto& c : cases) {
        frontend::RewindHistory h(c.maxStates, c.maxBytes);
        for (const auto& s : states) {
            h.push(s);
            ASSERT_LE(h.states(), c.maxStates);
            ASSERT_LE(h.bytes(), std::max(c.maxBytes, s.size()));
        }
        // The ones kept are the newest, in order.
        const size_t kept = h.states();
        ASSERT_GT(kept, 1u);
        std::vector<uint8_t> out;
        for (size_t back = 1; back < kept; ++back) {
            ASSERT_TRUE(h.stepBack(out));
            ASSERT_TRUE(out == states[states.size() - 1 - back]) << back;
        }
        EXPECT_FALSE(h.stepBack(out));
    }
}

}  // namespace
