// A peripheral added through the interface alone (fwemu/peripheral.h): the
// fixture below is the whole of a new peripheral, one file's worth, and
// attaching it is the one table row; the chip then reads, writes, peeks,
// resets and logs it as it does its own, the firmware's loads and stores
// reach it, and its state goes out and back, alone and in the emulator's
// snapshot.
#include <gtest/gtest.h>

#include <vector>

#include "fwemu/chip.h"
#include "fwemu/peripheral.h"
#include "panel/state_stream.h"
#include "thumb_board.h"

namespace {

// A latch and a counter of its reads: DATA (0x0) keeps what is written;
// READS (0x4) counts the reads of DATA, and reading it clears it (so a
// debugger's read of it is refused). Nothing else answers.
class Counter final : public fwemu::Peripheral {
public:
    const char* read(uint32_t offset, uint64_t, uint32_t& value) override {
        if (offset == 0x0) {
            ++reads_;
            value = data_;
            return nullptr;
        }
        if (offset == 0x4) {
            value = reads_;
            reads_ = 0;
            return nullptr;
        }
        return "no such register";
    }
    const char* write(uint32_t offset, uint32_t value, uint64_t now) override {
        if (offset != 0x0)
            return "read-only or no such register";
        data_ = value;
        writtenAt_ = now;
        return nullptr;
    }
    const char* peek(uint32_t offset, uint64_t, uint32_t& value) const override {
        if (offset == 0x4)
            return "reading READS clears it";
        Counter copy = *this;
        return copy.read(offset, 0, value);
    }
    void reset(uint64_t) override { data_ = reads_ = 0; }
    void saveState(StateWriter& w) const override {
        w.put(data_);
        w.put(reads_);
        w.put(writtenAt_);
    }
    void loadState(StateReader& r) override {
        r.get(data_);
        r.get(reads_);
        r.get(writtenAt_);
        if (reads_ > 1000000)
            r.fail("more reads than a run makes");
    }
    uint64_t writtenAt() const { return writtenAt_; }

private:
    uint32_t data_ = 0, reads_ = 0;
    uint64_t writtenAt_ = 0;
};

constexpr uint32_t BASE = 0x40080000;  // a window the chip leaves free

struct Board {
    Board() { chip.attach(BASE, 0x1000, counter); }
    Panel panel;
    fwemu::Chip chip{panel, [](uint8_t) {}};
    Counter counter;
};

TEST(NewPeripheral, ReadsWritesAndPeeksThroughTheChip) {
    Board b;
    uint32_t v = 0;
    EXPECT_EQ(b.chip.write(BASE, 0x1234, 77), nullptr);
    EXPECT_EQ(b.counter.writtenAt(), 77u) << "the cycle count reaches it";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(b.chip.read(BASE, 80, v), nullptr);
        EXPECT_EQ(v, 0x1234u);
    }
    // The debugger's read changes nothing, and refuses the read with an effect.
    EXPECT_EQ(b.chip.peek(BASE, 90, v), nullptr);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_STREQ(b.chip.peek(BASE + 4, 90, v), "reading READS clears it");
    EXPECT_STREQ(b.chip.peek(BASE + 2, 90, v), "peripheral registers are read as whole aligned words");
    ASSERT_EQ(b.chip.read(BASE + 4, 95, v), nullptr);
    EXPECT_EQ(v, 3u) << "three reads of DATA, the peek not among them";
    ASSERT_EQ(b.chip.read(BASE + 4, 95, v), nullptr);
    EXPECT_EQ(v, 0u) << "READS cleared by its read";
    // Its refusals are the chip's, and the chip's own windows are as before.
    EXPECT_STREQ(b.chip.write(BASE + 4, 1, 99), "read-only or no such register");
    EXPECT_STREQ(b.chip.read(BASE + 0x800, 99, v), "no such register");
    EXPECT_STREQ(b.chip.read(BASE + 0x1000, 99, v), "no peripheral here");
    EXPECT_EQ(b.chip.read(fwemu::chip::SYSCON_BASE + 0x078, 99, v), nullptr);  // SYSAHBCLKDIV
    EXPECT_EQ(v, 1u);
}

TEST(NewPeripheral, LoggedAndResetWithTheChip) {
    Board b;
    uint32_t v = 0;
    b.chip.logAccesses = true;
    b.chip.instructionAddress = 0x1F0;
    ASSERT_EQ(b.chip.write(BASE, 5, 1), nullptr);
    ASSERT_EQ(b.chip.read(BASE, 2, v), nullptr);
    ASSERT_EQ(b.chip.accessLog.size(), 2u);
    EXPECT_TRUE(b.chip.accessLog[0].write);
    EXPECT_EQ(b.chip.accessLog[0].address, BASE);
    EXPECT_EQ(b.chip.accessLog[1].value, 5u);
    EXPECT_EQ(b.chip.accessLog[1].pc, 0x1F0u);
    b.chip.reset(3);
    ASSERT_EQ(b.chip.peek(BASE, 4, v), nullptr);
    EXPECT_EQ(v, 0u) << "reset with the chip";
}

TEST(NewPeripheral, StateGoesOutAndBack) {
    Board a;
    uint32_t v = 0;
    ASSERT_EQ(a.chip.write(BASE, 0xBEEF, 1234), nullptr);
    ASSERT_EQ(a.chip.read(BASE, 1240, v), nullptr);
    ASSERT_EQ(a.chip.read(BASE, 1250, v), nullptr);
    std::vector<uint8_t> state;
    StateWriter w(state);
    for (const fwemu::Chip::Mapped& m : a.chip.windows())
        if (m.device)
            m.device->saveState(w);

    Board b;
    StateReader r(state.data(), state.size());
    for (const fwemu::Chip::Mapped& m : b.chip.windows())
        if (m.device)
            m.device->loadState(r);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(b.counter.writtenAt(), 1234u);
    ASSERT_EQ(b.chip.peek(BASE, 0, v), nullptr);
    EXPECT_EQ(v, 0xBEEFu);
    ASSERT_EQ(b.chip.read(BASE + 4, 0, v), nullptr);
    EXPECT_EQ(v, 2u);

    // A state it refuses fails the reader.
    std::vector<uint8_t> bad;
    StateWriter bw(bad);
    for (uint64_t x : {uint64_t{0xBEEF} | (uint64_t{5000000} << 32), uint64_t{1}})
        bw.put(x);
    Counter c;
    StateReader br(bad.data(), bad.size());
    c.loadState(br);
    EXPECT_FALSE(br.ok());
}

// The firmware's own loads and stores: each pass stores 0x55 to DATA and
// loads it back twice; the snapshot carries the peripheral's state.
TEST(NewPeripheral, FirmwareReachesItAndTheSnapshotCarriesIt) {
    using namespace thumb;
    constexpr uint32_t LITERAL = PASS + 0x100;
    Code p{PASS};
    p.ldrLiteral(0, LITERAL);
    p << movs(1, 0x55) << str(1, 0, 0) << ldr(2, 0, 0) << ldr(3, 0, 0);
    p.branch(AL, PASS);
    p.literals.push_back({LITERAL, BASE});

    thumb::Board a(p);
    Counter counter;
    a.chip().attach(BASE, 0x1000, counter);
    a.pass();
    uint32_t v = 0;
    ASSERT_EQ(a.chip().peek(BASE, 0, v), nullptr);
    EXPECT_EQ(v, 0x55u) << "the firmware's store";
    EXPECT_GT(counter.writtenAt(), 0u) << "at the store's cycle";
    std::vector<uint8_t> state;
    a.emulator().saveState(state);
    ASSERT_EQ(a.chip().read(BASE + 4, 0, v), nullptr);
    EXPECT_EQ(v, 2u) << "the firmware's two loads";

    // Into another board with the same peripheral attached: as it was at
    // the snapshot, its read count with it.
    thumb::Board b(p);
    Counter other;
    b.chip().attach(BASE, 0x1000, other);
    std::string error;
    ASSERT_TRUE(b.emulator().loadState(state.data(), state.size(), error)) << error;
    EXPECT_EQ(other.writtenAt(), counter.writtenAt());
    ASSERT_EQ(b.chip().read(BASE + 4, 0, v), nullptr);
    EXPECT_EQ(v, 2u);
    b.pass();
    ASSERT_EQ(b.chip().read(BASE + 4, 0, v), nullptr);
    EXPECT_EQ(v, 2u) << "the next pass runs on from it";

    // A snapshot whose peripheral state is bad is refused whole: the
    // peripheral keeps what it held.
    std::vector<uint8_t> bad = state;
    const size_t reads = bad.size() - 4 - 8 - 4;  // the counter's READS, before its time and the PC
    const uint32_t many = 5000000;
    memcpy(&bad[reads], &many, 4);
    ASSERT_EQ(b.chip().write(BASE, 0x66, 1), nullptr);
    EXPECT_FALSE(b.emulator().loadState(bad.data(), bad.size(), error));
    EXPECT_NE(error.find("more reads than a run makes"), std::string::npos) << error;
    ASSERT_EQ(b.chip().peek(BASE, 0, v), nullptr);
    EXPECT_EQ(v, 0x66u);

    // What it refuses stops the firmware, as the chip's own refusals do.
    Code q{PASS};
    q.ldrLiteral(0, LITERAL);
    q << ldr(2, 0, 0);
    q.branch(AL, PASS);
    q.literals.push_back({LITERAL, BASE + 0x800});
    thumb::Board c(q);
    Counter third;
    c.chip().attach(BASE, 0x1000, third);
    std::string fault;
    EXPECT_FALSE(c.emulator().runPass(fault));
    EXPECT_NE(fault.find("read: no such register"), std::string::npos) << fault;
}

}  // namespace
