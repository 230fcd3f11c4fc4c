// The device's start-up: the order of its steps and the loops that lay out RAM.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/device/boot_sequence.h"
#include "contracts/start_frame_cell.h"

namespace {

constexpr uint32_t GUARD = 0xDEADBEEF;

// [0] and [N + 1] are guards that the loops must leave alone.
template <int N>
struct Region {
    uint32_t words[N + 2];
    Region() {
        for (uint32_t& w : words)
            w = GUARD;
    }
    uint32_t* begin() { return words + 1; }
    uint32_t* end() { return words + 1 + N; }
};

TEST(DeviceBoot, CopyAndFillTouchExactlyTheirRange) {
    const uint32_t flashCopy[5] = {1, 2, 3, 4, 5};
    Region<5> data;
    boot::copyWords(data.begin(), data.end(), flashCopy);
    EXPECT_EQ(data.words[0], GUARD);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(data.begin()[i], flashCopy[i]);
    EXPECT_EQ(data.words[6], GUARD);

    Region<3> bss;
    boot::fillWords(bss.begin(), bss.end(), 0);
    EXPECT_EQ(bss.words[0], GUARD);
    EXPECT_EQ(bss.words[1] | bss.words[2] | bss.words[3], 0u);
    EXPECT_EQ(bss.words[4], GUARD);

    // Empty sections (begin == end) are left alone, as is the source.
    Region<1> none;
    boot::copyWords(none.begin(), none.begin(), flashCopy);
    boot::fillWords(none.begin(), none.begin(), 0);
    EXPECT_EQ(none.begin()[0], GUARD);
}

std::vector<std::string>* calls = nullptr;
void first() { calls->push_back("first"); }
void second() { calls->push_back("second"); }

TEST(DeviceBoot, ConstructorsRunOnceEachInLinkOrder) {
    std::vector<std::string> log;
    calls = &log;
    const boot::Constructor table[] = {first, second, first};
    boot::runConstructors(table, table + 3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "first"}));
    log.clear();
    boot::runConstructors(table, table);
    EXPECT_TRUE(log.empty());
    calls = nullptr;
}

// A board whose RAM is two small arrays. Each step checks what must already
// hold when it runs: the variables exist before the peripherals are set up,
// which happens before any constructor, and the entry comes last.
struct FakeBoard {
    std::vector<std::string> order;
    const uint32_t flashData[2] = {7, 9};
    Region<2> data;
    Region<2> bss;
    bool ramReady = false;

    void clocks() { order.push_back("clocks"); }
    void loadRam() {
        order.push_back("loadRam");
        boot::copyWords(data.begin(), data.end(), flashData);
        boot::fillWords(bss.begin(), bss.end(), 0);
        ramReady = true;
    }
    void peripherals() {
        EXPECT_TRUE(ramReady) << "peripherals set up before .data and .bss";
        order.push_back("peripherals");
    }
    void constructors() {
        EXPECT_EQ(data.begin()[1], 9u);
        EXPECT_EQ(bss.begin()[0], 0u);
        order.push_back("constructors");
        // A constructor writes a variable in .bss: nothing may clear it later.
        bss.begin()[0] = 42;
    }
    void entry() {
        EXPECT_EQ(bss.begin()[0], 42u) << "a constructor's work was undone before the entry";
        order.push_back("entry");
    }
};

TEST(DeviceBoot, StepsRunInStartUpOrder) {
    FakeBoard board;
    boot::start(board);
    EXPECT_EQ(board.order,
              (std::vector<std::string>{"clocks", "loadRam", "peripherals", "constructors", "entry"}));
}

TEST(DeviceBoot, StartFrameCellSurvivesOnlyAWarmStart) {
    // What RAM may hold at reset, and what the cell reads after the start-up.
    const struct {
        startframe::Cell before;
        int32_t frame;
    } cases[] = {
        {{startframe::KEY, 125}, 125},          // warm: written before the start, kept
        {{startframe::KEY, -2147483647 - 1}, -2147483647 - 1},
        {{0xA5A5A5A5, 125}, 0},                 // cold: whatever RAM powered up with
        {{startframe::KEY ^ 1, 125}, 0},        // a key that is nearly right is not the key
        {{0, 0}, 0},
    };
    for (const auto& c : cases) {
        volatile startframe::Cell cell = {c.before.key, c.before.frame};
        startframe::atReset(cell);
        EXPECT_EQ(cell.frame, c.frame) << std::hex << c.before.key;
        EXPECT_EQ(cell.key, startframe::KEY) << "a second start is warm";
    }
}

}  // namespace
