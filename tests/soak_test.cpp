// Long native runs: memory stays flat and the panel stays right.
#include <gtest/gtest.h>

#include "support/run_program.h"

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

}  // namespace
