// The profile's call stack over an image with a known call tree
// (tests/fixtures/calls.S): a leaf called from two callers, a tail call and
// an interrupt taken in the middle of a routine, all in RAM so that each
// routine's cycles are plain sums under the cycle model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/firmware_machine.h"
#include "machines/profile_report.h"
#include "machines/source_lines.h"

namespace {

using fwemu::Profile;

struct Costs {
    uint64_t exclusive, inclusive, calls;
};

class CallTree : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::string(FWEMU_FIXTURES) + "/calls.elf";
        if (access(path_.c_str(), R_OK) != 0)
            GTEST_SKIP() << path_ << " was not built (no ARM cross compiler)";
        std::string error;
        image_ = fwemu::ElfImage::load(path_, error);
        ASSERT_TRUE(image_) << error;
        machines::FirmwareConfig config;
        config.image = path_;
        config.emulation.profile = true;
        fwemu::EmulatorConfig emulation;
        ASSERT_TRUE(machines::emulationFor(*image_, config, emulation, error)) << error;
        emulator_ = fwemu::Emulator::create(*image_, chip_, emulation, error);
        ASSERT_TRUE(emulator_) << error;
    }

    // Runs `passes` passes, the costs counting in those from `first` on;
    // the cycles of those passes.
    uint64_t run(int passes, int first) {
        uint64_t counted = 0;
        for (int pass = 1; pass <= passes; ++pass) {
            emulator_->setProfiling(pass >= first);
            const uint64_t before = emulator_->cycles();
            std::string fault;
            EXPECT_TRUE(emulator_->runPass(fault)) << fault;
            if (pass >= first)
                counted += emulator_->cycles() - before;
        }
        return counted;
    }

    // Cycles and calls by function name.
    std::map<std::string, Costs> byName() const {
        const Profile& p = emulator_->profile();
        const machines::ProfileTotals t = machines::profileTotals(p);
        machines::SourceLines none;
        const machines::ProfileSource source{*image_, p, none, path_};
        std::map<std::string, Costs> out;
        for (uint32_t f = 0; f < t.exclusive.size(); ++f)
            if (t.exclusive[f][Profile::CYCLES] || t.inclusive[f][Profile::CYCLES] || t.calls[f])
                out[machines::profileFunctionName(source, f)] = {
                    t.exclusive[f][Profile::CYCLES], t.inclusive[f][Profile::CYCLES], t.calls[f]};
        return out;
    }

    std::string path_;
    std::unique_ptr<fwemu::ElfImage> image_;
    Panel panel_;
    fwemu::Chip chip_{panel_, [](uint8_t) {}};
    std::unique_ptr<fwemu::Emulator> emulator_;
};

TEST_F(CallTree, CostsAndCallsAreTheHandSums) {
    const int passes = 3;  // passes 2 and 3 counted, the start-up left out
    const uint64_t counted = run(passes, 2);
    const auto f = byName();
    const struct {
        const char* function;
        Costs want;  // per pass
    } cases[] = {
        {"leaf", {12, 12, 3}},                     // 4 a call, from both callers
        {"caller_a", {12, 20, 1}},                 // and leaf twice
        {"caller_b", {16, 16 + 4 + 17 + 19, 1}},   // leaf once, the interrupt in its middle
        {"exception 15 (SysTick)", {17, 36, 1}},  // the entry, then the handler
        {"tick_handler", {19, 19, 1}},             // 9, and the return's 10
        {"tail_from", {3, 6, 1}},                  // the tail call inside it
        {"tail_to", {3, 3, 1}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(f.count(c.function)) << c.function;
        const Costs& got = f.at(c.function);
        EXPECT_EQ(got.exclusive, 2 * c.want.exclusive) << c.function;
        EXPECT_EQ(got.inclusive, 2 * c.want.inclusive) << c.function;
        EXPECT_EQ(got.calls, 2 * c.want.calls) << c.function;
    }
    // Every cycle of the counted passes is some function's, once.
    uint64_t exclusive = 0;
    for (const auto& [name, costs] : f)
        exclusive += costs.exclusive;
    EXPECT_EQ(exclusive, counted);
    EXPECT_EQ(emulator_->profile().total[Profile::CYCLES], counted);
    // Game::pass holds all of a pass but the loop's branch back and its BL.
    const Costs& pass = f.at("Game::pass()");
    EXPECT_EQ(pass.calls, 2u);
    EXPECT_EQ(pass.inclusive, f.at("caller_a").inclusive + f.at("caller_b").inclusive +
                                  f.at("tail_from").inclusive + pass.exclusive);
}

// The total is every counted cycle, and the call paths' costs and the
// addresses' add up to it, read at any time: with the costs turned off and on again, and across a
// snapshot loaded while the costs count.
TEST_F(CallTree, TotalsMatchTheAddressesWhenReadAtAnyTime) {
    const auto sums = [&](const Profile& p) {
        Profile::Costs byAddress{}, bySelf{};
        for (const Profile::Costs& c : p.byAddress)
            for (size_t i = 0; i < c.size(); ++i)
                byAddress[i] += c[i];
        for (const Profile::Node& n : p.nodes)
            for (size_t i = 0; i < n.self.size(); ++i)
                bySelf[i] += n.self[i];
        return std::pair{byAddress, bySelf};
    };
    std::vector<uint8_t> snapshot;
    uint64_t counted = 0;
    const bool counts[] = {false, true, true, false, true, true, true};
    for (size_t pass = 0; pass < std::size(counts); ++pass) {
        emulator_->setProfiling(counts[pass]);
        if (pass == 2)
            emulator_->saveState(snapshot);
        if (pass == 5) {  // back to pass 3's start, the costs still counting
            std::string error;
            ASSERT_TRUE(emulator_->loadState(snapshot.data(), snapshot.size(), error)) << error;
        }
        const uint64_t before = emulator_->cycles();
        std::string fault;
        ASSERT_TRUE(emulator_->runPass(fault)) << fault;
        if (counts[pass])
            counted += emulator_->cycles() - before;
        const Profile& p = emulator_->profile();
        EXPECT_EQ(p.total[Profile::CYCLES], counted) << "after pass " << pass + 1;
        const auto [byAddress, bySelf] = sums(p);
        // Every instruction is an address's; an exception's entry is only
        // its frame's.
        for (const auto i : {Profile::INSTRUCTIONS, Profile::FLASH_READS, Profile::BUS_WRITES})
            EXPECT_EQ(byAddress[i], p.total[i]) << "after pass " << pass + 1 << ", cost " << i;
        EXPECT_EQ(bySelf, p.total) << "after pass " << pass + 1;
    }
}

TEST_F(CallTree, TheTimeLineNestsAndCoversEachPass) {
    run(1, 2);
    std::vector<Profile::Span> spans;
    std::vector<Profile::Sample> samples;
    emulator_->setProfiling(true);
    const uint64_t start = emulator_->cycles();
    std::string fault;
    ASSERT_TRUE(emulator_->runPass(fault)) << fault;
    emulator_->takeSpans(spans, samples);
    const std::vector<Profile::Span> open = emulator_->openSpans();
    ASSERT_FALSE(open.empty());
    // The frames still open span the whole pass; those popped lie within it,
    // and the exception's within caller_b's.
    for (const Profile::Span& s : open) {
        EXPECT_EQ(s.start, start);
        EXPECT_EQ(s.end, emulator_->cycles());
    }
    const Profile& p = emulator_->profile();
    machines::SourceLines none;
    const machines::ProfileSource source{*image_, p, none, path_};
    const Profile::Span* exception = nullptr;
    const Profile::Span* callerB = nullptr;
    for (const Profile::Span& s : spans) {
        EXPECT_GE(s.start, start);
        EXPECT_LE(s.end, emulator_->cycles());
        const std::string name = machines::profileFunctionName(source, p.nodes[s.node].function);
        if (name == "exception 15 (SysTick)")
            exception = &s;
        else if (name == "caller_b")
            callerB = &s;
    }
    ASSERT_TRUE(exception && callerB);
    EXPECT_EQ(exception->end - exception->start, 36u);
    EXPECT_GT(exception->start, callerB->start);
    EXPECT_LT(exception->end, callerB->end);
    EXPECT_EQ(callerB->end - callerB->start, 56u);
}

}  // namespace
