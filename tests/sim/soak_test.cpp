// Long native runs: memory stays flat and the panel stays right.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/sim/window/window_support.h"
#include "tests/support/child_process.h"

namespace {

const std::string PROGRAM = GLOBE_DEMO_PATH;

std::string tempPath(const char* name) { return std::string("/tmp/globe-soak-") + std::to_string(getpid()) + name; }

// The scene rows of a dump (the band's colour depends on how many passes ran).
std::string sceneRows(const std::string& dump) { return dump.substr(0, 170 * 220 * 2); }

TEST(Soak, MillionPassesKeepMemoryFlatAndThePanelRight) {
    const uint64_t longRun = 1000000;
    const std::string shortDump = tempPath("short.bin"), longDump = tempPath("long.bin"), fresh = tempPath("fresh.bin");
    const auto small = runProgram(PROGRAM, {"--headless", "--frames", "10000", "--clock-step", "16", "--dump", shortDump});
    ASSERT_EQ(small.status, 0) << small.err;
    const auto big = runProgram(PROGRAM, {"--headless", "--frames", std::to_string(longRun), "--clock-step", "16",
                                          "--press", "a@500000,b@700000-700010", "--dump", longDump});
    ASSERT_EQ(big.status, 0) << big.err;
    // A at pass 500000 restarted the count: the last pass drew frame 499999.
    const auto ref = runProgram(PROGRAM, {"--headless", "--frames", "1", "--start-frame", "499999", "--clock-step", "16",
                                          "--dump", fresh});
    ASSERT_EQ(ref.status, 0) << ref.err;
    printf("peak RSS: %ld kB after 10,000 passes, %ld kB after %llu passes\n", small.maxRssKb, big.maxRssKb,
           static_cast<unsigned long long>(longRun));
    EXPECT_LE(big.maxRssKb, small.maxRssKb + 1024);
    EXPECT_EQ(sceneRows(slurp(longDump)), sceneRows(slurp(fresh)));
    unlink(shortDump.c_str());
    unlink(longDump.c_str());
    unlink(fresh.c_str());
}

TEST(Soak, LongGifRecordingKeepsMemoryFlat) {
    // A GIF's palette is made before the recording starts, so ffmpeg holds
    // no frames: twenty times the passes, the same peak (ffmpeg's included:
    // the runner waits for it).
    if (runProgram("/bin/sh", {"-c", "command -v ffmpeg"}).status != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string shortGif = tempPath("short.gif"), longGif = tempPath("long.gif");
    const auto small = runProgram(PROGRAM, {"--headless", "--frames", "1000", "--clock-step", "16", "--record", shortGif});
    ASSERT_EQ(small.status, 0) << small.err;
    const auto big = runProgram(PROGRAM, {"--headless", "--frames", "20000", "--clock-step", "16", "--record", longGif});
    ASSERT_EQ(big.status, 0) << big.err;
    struct stat st;
    ASSERT_EQ(stat(longGif.c_str(), &st), 0);
    printf("peak RSS recording a GIF: %ld kB for 1,000 passes, %ld kB for 20,000 (%lld bytes)\n", small.maxRssKb,
           big.maxRssKb, static_cast<long long>(st.st_size));
    EXPECT_LE(big.maxRssKb, small.maxRssKb + 16 * 1024);
    unlink(shortGif.c_str());
    unlink(longGif.c_str());
}

// The "stack: ..." and "heap: ..." lines that --stats ends with.
std::string memoryLines(const std::string& out) {
    std::string lines;
    size_t at = 0;
    while ((at = out.find('\n', at)) != std::string::npos) {
        const size_t start = out.rfind('\n', at - 1) == std::string::npos ? 0 : out.rfind('\n', at - 1) + 1;
        const std::string line = out.substr(start, at - start);
        if (line.rfind("stack:", 0) == 0 || line.rfind("heap:", 0) == 0)
            lines += line + "\n";
        ++at;
    }
    return lines;
}

TEST(Soak, FirmwareThousandPassesKeepStackAndHeap) {
    struct stat st;
    if (stat(FIRMWARE_ELF_PATH, &st) != 0)
        GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH;
    const auto early = runProgram(PROGRAM, {"--headless", "--firmware", FIRMWARE_ELF_PATH, "--frames", "2", "--stats"});
    ASSERT_EQ(early.status, 0) << early.err;
    const auto late = runProgram(PROGRAM, {"--headless", "--firmware", FIRMWARE_ELF_PATH, "--frames", "1000", "--stats",
                                           "--press", "a@300,b@400-405"});
    ASSERT_EQ(late.status, 0) << late.err;
    const std::string a = memoryLines(early.out), b = memoryLines(late.out);
    printf("after 2 passes:\n%safter 1000 passes:\n%s", a.c_str(), b.c_str());
    ASSERT_FALSE(a.empty());
    // The heap is exactly as after the first passes. The deepest stack may
    // differ by where a timer interrupt happened to land: at most one
    // exception frame (8 words) and the handler's own pushes above the
    // demo's deepest call.
    EXPECT_EQ(a.substr(a.find("heap:")), b.substr(b.find("heap:")));
    const long stackEarly = atol(a.c_str() + 7), stackLate = atol(b.c_str() + 7);
    EXPECT_GT(stackEarly, 0);
    EXPECT_LE(stackLate, stackEarly + 64);
    EXPECT_EQ(late.err.find("fault"), std::string::npos) << late.err;
}

// The window's rewind history is bounded: long window runs that rewind
// again and again, natively and on the firmware, take no more memory than
// one whose history has just filled, and no more than the history's bound
// over a run that keeps none; each ends on the panel of the straight run.
TEST(Soak, LongRewindingWindowRunsStayWithinTheHistorysBound) {
    XServer& x = XServer::bare();
    if (!x.ok())
        GTEST_SKIP() << x.why();
    struct stat st;
    const bool firmware = stat(FIRMWARE_ELF_PATH, &st) == 0;
    const struct {
        const char* machine;
        std::vector<std::string> args;
        uint64_t frames;
    } cases[] = {
        {"native", {"--clock-step", "16"}, 10000},
        {"firmware", {"--firmware", FIRMWARE_ELF_PATH}, 3000},
    };
    constexpr long BOUND_KB = 96 * 1024;  // the history's bound (frontend/rewind_history.h)
    for (const auto& c : cases) {
        if (c.args[0] == "--firmware" && !firmware)
            continue;
        SCOPED_TRACE(c.machine);
        const std::string windowDump = tempPath("window.bin"), headlessDump = tempPath("headless.bin");
        auto window = [&](uint64_t frames, const std::string& input, std::vector<std::string> extra) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--fps", "0", "--frames", std::to_string(frames), "--dump", windowDump});
            args.insert(args.end(), extra.begin(), extra.end());
            return runChild({PROGRAM, args,
                             {{"DISPLAY", x.display()},
                              {"SDL_VIDEODRIVER", std::nullopt},
                              {"GLOBE_DEMO_WINDOW_INPUT", input}},
                             ""});
        };
        // Back 400 passes after every 1000 (each rewind through a full history).
        std::string rewinds;
        for (uint64_t at = 1000; at + 400 < c.frames; at += 1400)
            rewinds += (rewinds.empty() ? "" : ",") + std::string("backspace@") + std::to_string(at) + "-" +
                       std::to_string(at + 399);
        const ChildResult full = window(900, "", {});
        ASSERT_EQ(full.status, 0) << full.err;
        const ChildResult none = window(c.frames, rewinds, {"--no-rewind"});
        ASSERT_EQ(none.status, 0) << none.err;
        const ChildResult kept = window(c.frames, rewinds, {});
        ASSERT_EQ(kept.status, 0) << kept.err;
        std::vector<std::string> straight = c.args;
        straight.insert(straight.end(), {"--headless", "--frames", std::to_string(c.frames), "--dump", headlessDump});
        ASSERT_EQ(runProgram(PROGRAM, straight).status, 0);
        printf("%s window, peak RSS: %ld kB with no history, %ld kB with a full one after 900 passes, %ld kB after "
               "%llu passes rewinding\n",
               c.machine, none.maxRssKb, full.maxRssKb, kept.maxRssKb, static_cast<unsigned long long>(c.frames));
        EXPECT_LE(kept.maxRssKb, none.maxRssKb + BOUND_KB);
        EXPECT_LE(kept.maxRssKb, full.maxRssKb + 8 * 1024) << "the history stopped growing once full";
        EXPECT_TRUE(slurp(windowDump) == slurp(headlessDump)) << "the rewound run ended elsewhere";
        unlink(windowDump.c_str());
        unlink(headlessDump.c_str());
    }
}

}  // namespace
