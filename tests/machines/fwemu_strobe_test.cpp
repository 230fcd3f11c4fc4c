// The LCD bus's WR strobe in the emulator, through globe-demo: test images
// that break the panel's rule each stop with their line; the device's bus
// routines, each run alone, and the firmware run clean, and --stats' figures
// for them are what the routines' comment blocks and the device README say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fwemu/elf_image.h"
#include "tests/support/child_process.h"

namespace {

// Starts globe-demo as a child process on test ELF images and reads what it prints: one fault line
// on standard error, or the three narrowest-strobe lines of --stats on standard output. Measured
// figures are compared with figures that regular expressions pull out of the assembly sources'
// comments and the README's table, so neither text can drift from what the code does. run() builds
// the command line, parseNarrowest() and commentBlocks() turn text into Strobe values, and the
// tests compare those. A test whose image was not built is skipped.
std::string fixture(const std::string& name) { return std::string(FWEMU_FIXTURES) + "/" + name + ".elf"; }

// Cycle counts. The three are kept apart because the narrowest low, the narrowest high and the
// shortest period may each come from a different write, even from a different function.
struct Strobe {
    uint64_t low = 0, high = 0, period = 0;
    bool operator==(const Strobe& o) const { return low == o.low && high == o.high && period == o.period; }
};

// Lets a failed EXPECT_EQ on two Strobes print the figures; without it GoogleTest falls back to
// dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const Strobe& s) {
    return os << "WR low " << s.low << ", high " << s.high << ", a write " << s.period;
}

// --stats' last lines: the narrowest figures and the function of each.
struct Narrowest {
    Strobe figures;
    std::string lowIn, highIn, periodIn;
};

// Fills n from the output of a --stats run. True only when exactly three lines matched; on false,
// n may be partly filled.
bool parseNarrowest(const std::string& out, Narrowest& n) {
    // Group 4 is the function's name without its argument list or offset: "lcd_fill_rect+0x1a"
    // gives lcd_fill_rect, "Game::pass()+0x10" gives Game::pass. The routines' names can then be
    // compared directly.
    const std::regex line(R"(LCD bus: narrowest (WR low|WR high|write period): (\d+) cycles? = ([\d.]+) ns at 48 MHz, in ([^\s+(]+)(\([^)]*\))?\+0x[0-9a-f]+\n)");
    int found = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        const uint64_t cycles = std::stoull((*it)[2]);
        char ns[32];
        // The nanoseconds are worked out again from the cycles and compared as text, rounding
        // included: 2 cycles at 48 MHz are 2000 / 48 = 41.67, so the line must say 41.7.
        snprintf(ns, sizeof ns, "%.1f", cycles * 1e3 / 48.0);
        EXPECT_EQ((*it)[3].str(), ns) << (*it)[0];
        const std::string what = (*it)[1], fn = (*it)[4];
        if (what == "WR low") {
            n.figures.low = cycles;
            n.lowIn = fn;
        } else if (what == "WR high") {
            n.figures.high = cycles;
            n.highIn = fn;
        } else {
            n.figures.period = cycles;
            n.periodIn = fn;
        }
        ++found;
    }
    return found == 3;
}

// Each routine's "Narrowest strobe:" line in its comment block.
std::map<std::string, Strobe> commentBlocks() {
    std::map<std::string, Strobe> out;
    for (const char* file : {"platform/device/lcd_runs.S", "platform/device/scene_row.S"}) {
        const std::string text = slurp(file);
        // With an empty text no block would match, and the failure would only show later as a
        // routine without figures; this names the source.
        EXPECT_FALSE(text.empty()) << file;
        // A block: between two lines of dashes, the routine's name first,
        // then somewhere its figures.
        const std::regex block(
            R"(@ -{20,}\n@ (?:void |uint\w+ )?(\w+)(?:(?!@ -{20,})[\s\S])*?)"
            R"(@ Narrowest strobe: WR low (\d+) cycles, WR high (\d+), a write (\d+))");
        // The pattern may not cross another line of dashes, so a routine that states no figures
        // gets no entry instead of taking those of the next block.
        for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it)
            out[(*it)[1]] = {std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4])};
    }
    return out;
}

// Three frames, headless, with --stats, under a limit of 60 seconds. When the limit is hit,
// timeout gives its own non-zero status, so a hung run fails the callers' status check.
ProgramResult run(const std::string& image, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"60", GLOBE_DEMO_PATH, "--headless", "--firmware", image, "--frames", "3",
                                     "--stats"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram("/usr/bin/timeout", args);
}

// Each image breaks the rule once, at its symbol strobe_fault.
TEST(FwemuStrobe, AStrobeOutsideTheRuleStopsTheRunWithItsLine) {
    const struct {
        const char* image;
        const char* line;
    } cases[] = {
        {"strobe_wr_high_1", "LCD bus: WR high for 1 cycle, 2 needed"},
        {"strobe_wr_low_1", "LCD bus: WR low for 1 cycle, 2 needed"},
        {"strobe_data_while_low", "LCD bus: the data lines changed while WR was low, 1 cycle after it fell"},
    };
    for (const auto& c : cases) {
        const std::string image = fixture(c.image);
        if (access(image.c_str(), R_OK) != 0)
            GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
        std::string error;
        // The image is also loaded here to look up where strobe_fault lies, so the expected PC
        // follows the image and is not written into the test.
        const auto elf = fwemu::ElfImage::load(image, error);
        ASSERT_TRUE(elf) << error;
        const fwemu::Symbol* at = elf->symbol("strobe_fault");
        ASSERT_NE(at, nullptr);
        char pc[24];
        snprintf(pc, sizeof pc, "0x%08x", at->address);
        const ProgramResult r = run(image);
        EXPECT_EQ(r.status, 1) << c.image;
        // The expected text stops after "+0x" because the offset into Game::pass() depends on how
        // the image was laid out.
        const std::string want = std::string("globe-demo: firmware fault: write: ") + c.line + " at PC " + pc +
                                 " (Game::pass()+0x";
        EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << c.image << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.image << ": " << r.err;
    }
}

TEST(FwemuStrobe, StrobesAtTheRulesLimitsRunClean) {
    const std::string image = fixture("strobe_edges");
    if (access(image.c_str(), R_OK) != 0)
        GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
    const ProgramResult r = run(image);
    ASSERT_EQ(r.status, 0) << r.err;
    Narrowest n;
    ASSERT_TRUE(parseNarrowest(r.out, n)) << r.out;
    // Two cycles is the least the rule allows for each half, and 2 + 2 = 4 the shortest write. One
    // cycle less in either half is what the failing images above do.
    EXPECT_EQ(n.figures, (Strobe{2, 2, 4}));
}

// Each routine alone: the narrowest figures its comment block states, and
// the device README's bring-up table the same.
TEST(FwemuStrobe, EachRoutineMakesTheStrobeItsCommentBlockStates) {
    const std::map<std::string, Strobe> blocks = commentBlocks();
    const std::string readme = slurp("platform/device/README.md");
    const std::regex row(
        R"(\| `(\w+)`[^|\n]*\| (\d+) \(([\d.]+) ns\) \| (\d+) \(([\d.]+) ns\) \| (\d+) \(([\d.]+) ns\) \|)");
    std::map<std::string, Strobe> table;
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
        // Groups 2, 4 and 6 are the cycles of low, high and period; the group after each is its
        // time in nanoseconds, checked below. For example, 3 cycles must read 62.5 ns.
        table[(*it)[1]] = {std::stoull((*it)[2]), std::stoull((*it)[4]), std::stoull((*it)[6])};
        for (int k : {2, 4, 6}) {
            char ns[32];
            snprintf(ns, sizeof ns, "%.1f", std::stoull((*it)[k]) * 1e3 / 48.0);
            EXPECT_EQ((*it)[k + 1].str(), ns) << (*it)[0];
        }
    }
    const struct {
        const char *routine, *image;
    } routines[] = {{"lcd_fill_rect", "routine_fill_rect"},
                    {"lcd_repeat_data", "routine_repeat_data"},
                    {"lcd_glyph_rows", "routine_glyph_rows"},
                    {"scene_stream_row", "routine_stream_row"}};
    for (const auto& [routine, name] : routines) {
        const std::string image = fixture(name);
        if (access(image.c_str(), R_OK) != 0)
            GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
        // Must stop the test here, since blocks.at() below throws for a name that is not in the
        // map.
        ASSERT_EQ(blocks.count(routine), 1u) << routine << " has no \"Narrowest strobe:\" line";
        const ProgramResult r = run(image);
        ASSERT_EQ(r.status, 0) << routine << ": " << r.err;
        Narrowest n;
        ASSERT_TRUE(parseNarrowest(r.out, n)) << r.out;
        EXPECT_EQ(n.figures, blocks.at(routine)) << routine << " against its comment block";
        // Equal figures are not enough: other code in the image writes to the bus too if it likes,
        // so each minimum must have been measured inside the routine itself.
        EXPECT_EQ(n.lowIn, routine);
        EXPECT_EQ(n.highIn, routine);
        EXPECT_EQ(n.periodIn, routine);
        ASSERT_EQ(table.count(routine), 1u) << routine << " has no row in the device README's strobe table";
        EXPECT_EQ(table.at(routine), n.figures) << routine << " in the device README";
    }
}

// The firmware, the engine's menu included, and the chip probe keep the
// rule; the firmware's narrowest figures are the least its routines' blocks
// state, each found in a routine whose block states it.
TEST(FwemuStrobe, TheFirmwareAndTheProbeRunCleanAtTheirRoutinesFigures) {
    const std::map<std::string, Strobe> blocks = commentBlocks();
    // Starts at the largest value so that the first block replaces all three figures.
    Strobe least{UINT64_MAX, UINT64_MAX, UINT64_MAX};
    for (const auto& [name, s] : blocks) {
        // Each minimum is taken by itself. Blocks of {2, 4, 6} and {3, 2, 5} would give {2, 2, 5},
        // which neither routine states as a whole.
        least.low = std::min(least.low, s.low);
        least.high = std::min(least.high, s.high);
        least.period = std::min(least.period, s.period);
    }
    for (const char* image : {FIRMWARE_ELF_PATH, PROBE_ELF_PATH}) {
        if (access(image, R_OK) != 0)
            GTEST_SKIP() << image << " was not built (tools/build-firmware)";
        const ProgramResult r = run(image, {"--press", "reset@2"});
        ASSERT_EQ(r.status, 0) << image << ": " << r.err;
        Narrowest n;
        ASSERT_TRUE(parseNarrowest(r.out, n)) << r.out;
        EXPECT_EQ(n.figures, least) << image;
        ASSERT_TRUE(blocks.count(n.lowIn) && blocks.count(n.highIn) && blocks.count(n.periodIn)) << r.out;
        // The figures already equal the least ones, so this holds only if the function the run
        // names is one whose block states that minimum.
        EXPECT_EQ(blocks.at(n.lowIn).low, n.figures.low) << n.lowIn;
        EXPECT_EQ(blocks.at(n.highIn).high, n.figures.high) << n.highIn;
        EXPECT_EQ(blocks.at(n.periodIn).period, n.figures.period) << n.periodIn;
    }
}

}  // namespace
