// The debugger's history on its own: what it keeps of a long run within its
// budget, the edits it never drops, and the buttons of each pass.
#include <gtest/gtest.h>

#include <vector>

#include "machines/debug_history.h"

namespace machines {
namespace {

constexpr uint64_t K = DebugHistory::INTERVAL;
constexpr size_t SIZE = 1000;  // each checkpoint's bytes

DebugHistory::Checkpoint checkpoint(uint64_t cycles, bool edit = false, uint64_t passes = 0) {
    DebugHistory::Checkpoint c;
    c.cycles = cycles;
    c.instructions = cycles / 2;
    c.passes = passes;
    c.edit = edit;
    c.state.assign(SIZE, static_cast<uint8_t>(cycles));
    return c;
}

// The moments kept, oldest first.
std::vector<uint64_t> moments(const DebugHistory& h) {
    std::vector<uint64_t> out;
    for (uint64_t at = h.newest().cycles + 1;;) {
        const DebugHistory::Checkpoint* c = h.before(at, false);
        if (!c)
            break;
        out.insert(out.begin(), c->cycles);
        at = c->cycles;
    }
    return out;
}

// A long run: never over budget, the beginning kept, the recent past one
// interval apart, older gaps growing with their age (so that going back a
// given share of the history costs a bounded share of it in replay).
TEST(DebugHistory, LongRunStaysInBudgetAndThinsWithAge) {
    DebugHistory h(100 * SIZE);
    const uint64_t start = 12345;
    for (uint64_t i = 0; i < 20000; ++i) {
        h.add(checkpoint(start + i * K));
        ASSERT_LE(h.bytes(), h.budget()) << i;
    }
    EXPECT_EQ(h.count(), 100u);
    const std::vector<uint64_t> kept = moments(h);
    ASSERT_EQ(kept.size(), h.count());
    EXPECT_EQ(kept.front(), start);
    const uint64_t now = kept.back();
    for (size_t i = kept.size() - 8; i + 1 < kept.size(); ++i)
        EXPECT_EQ(kept[i + 1] - kept[i], K) << i;
    for (size_t i = 0; i + 1 < kept.size(); ++i)
        EXPECT_LE(kept[i + 1] - kept[i], K + (now - kept[i + 1]) / 4) << "gap before " << kept[i + 1];

    // before(): the newest strictly before (or at, when asked), and the
    // instruction count limit.
    EXPECT_EQ(h.before(start, false), nullptr);
    EXPECT_EQ(h.before(start, true)->cycles, start);
    EXPECT_EQ(h.before(now, false)->cycles, kept[kept.size() - 2]);
    EXPECT_EQ(h.before(now, true)->cycles, now);
    EXPECT_EQ(h.before(now + 1, false, kept[10] / 2 + 1)->cycles, kept[10]);
}

TEST(DebugHistory, EditsAreKeptAndEndTheFutureAfterThem) {
    DebugHistory h(5 * SIZE);
    h.add(checkpoint(100));
    for (uint64_t c : {200, 300, 400, 500})
        h.add(checkpoint(c, true));
    EXPECT_EQ(h.editAfter(100)->cycles, 200u);
    EXPECT_EQ(h.editAfter(450)->cycles, 500u);
    EXPECT_EQ(h.editAfter(500), nullptr);
    // Only edits between the first and the last: the history now begins at
    // the oldest edit.
    h.add(checkpoint(600));
    EXPECT_EQ(moments(h), (std::vector<uint64_t>{200, 300, 400, 500, 600}));
    // Plain checkpoints after them come and go; the edits stay.
    for (uint64_t c = 700; c < 5000; c += 100)
        h.add(checkpoint(c));
    EXPECT_EQ(moments(h), (std::vector<uint64_t>{200, 300, 400, 500, 4900}));

    // An edit at a moment replaces the checkpoint there, and what lay after
    // it is gone.
    h.dropAfter(300);
    h.add(checkpoint(300, true));
    EXPECT_EQ(moments(h), (std::vector<uint64_t>{200, 300}));
    EXPECT_EQ(h.bytes(), 2 * SIZE);
    EXPECT_EQ(h.editAfter(250)->state, checkpoint(300).state);
}

TEST(DebugHistory, ButtonsOfEachPassUntilTheHistoryBeginsAfterIt) {
    DebugHistory h(3 * SIZE + 100);  // three checkpoints and the buttons
    h.add(checkpoint(100, false, 0));
    for (uint64_t pass = 1; pass <= 6; ++pass)
        h.recordButtons(pass, static_cast<ButtonSet>(pass * 3));
    h.recordButtons(3, 77);  // begun again: it keeps what it first had
    h.recordButtons(9, 77);  // not the next pass: not kept
    ButtonSet held = 0;
    for (uint64_t pass = 1; pass <= 6; ++pass) {
        ASSERT_TRUE(h.buttons(pass, held)) << pass;
        EXPECT_EQ(held, pass * 3) << pass;
    }
    EXPECT_FALSE(h.buttons(7, held));
    EXPECT_FALSE(h.buttons(9, held));
    // Edits push the beginning to pass 5's checkpoint: passes 1 to 4 never
    // run again.
    h.add(checkpoint(200, true, 4));
    h.add(checkpoint(300, true, 5));
    h.add(checkpoint(400, false, 6));
    EXPECT_EQ(h.oldest().cycles, 200u);
    EXPECT_FALSE(h.buttons(4, held));
    ASSERT_TRUE(h.buttons(5, held));
    EXPECT_EQ(held, 15u);
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(h.buttons(5, held));
}

}  // namespace
}  // namespace machines
