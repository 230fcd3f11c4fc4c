// The wraps the demo must survive, end to end through the runner: the frame counter,
// the angle at 2^23, frame times of 2^32 ms and more, the status colour.
// Each runs on the native build and, where it has been built, the firmware
// (but for two the firmware cannot run: NativeWraps).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/child_process.h"

namespace {

const std::string PROGRAM = GLOBE_DEMO_PATH;
const std::string FIRMWARE = FIRMWARE_ELF_PATH;

constexpr size_t ROW_BYTES = 220 * 2;

class Wraps : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            struct stat st;
            if (stat(FIRMWARE.c_str(), &st) != 0)
                GTEST_SKIP() << "no firmware image at " << FIRMWARE;
        }
    }

    // The panel after a headless run with these options.
    std::string panelAfter(std::vector<std::string> args) {
        const std::string path = "/tmp/globe-wraps-" + std::to_string(getpid()) + "-" + std::to_string(runs++) + ".bin";
        args.insert(args.begin(), "--headless");
        if (GetParam())
            args.insert(args.end(), {"--firmware", FIRMWARE});
        args.insert(args.end(), {"--dump", path});
        const auto r = runProgram(PROGRAM, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string dump = slurp(path);
        unlink(path.c_str());
        EXPECT_EQ(dump.size(), 77440u);
        return dump;
    }
    static std::string scene(const std::string& d) { return d.substr(0, 170 * ROW_BYTES); }
    static std::string band(const std::string& d) { return d.substr(170 * ROW_BYTES); }

    int runs = 0;
};

TEST_P(Wraps, FrameCounterWrapsToTheMostNegative) {
    const auto wrapped = panelAfter({"--frames", "2", "--start-frame", "2147483647"});
    const auto direct = panelAfter({"--frames", "1", "--start-frame", "-2147483648"});
    EXPECT_EQ(scene(wrapped), scene(direct));
    EXPECT_NE(scene(wrapped), scene(panelAfter({"--frames", "1", "--start-frame", "2147483647"})));
}

TEST_P(Wraps, AngleJumpsOnceAtTwoToTheTwentyThird) {
    const auto before = panelAfter({"--frames", "1", "--start-frame", "8388607"});
    const auto stepped = panelAfter({"--frames", "2", "--start-frame", "8388607"});
    const auto after = panelAfter({"--frames", "1", "--start-frame", "8388608"});
    EXPECT_EQ(scene(stepped), scene(after));
    EXPECT_NE(scene(before), scene(after));
}

// The firmware's clock is the cycle model (no stepped clock to push past 2^32
// ms), and 65,538 emulated passes take too long for the regular suite: these
// run on the native build only.
class NativeWraps : public Wraps {};

TEST_P(NativeWraps, FrameTimesOfTwoToTheThirtySecondPrintModulo) {
    // Pass 1 prints the step: 2^32 + 16 shows as 16, exactly like a step of 16.
    const auto huge = panelAfter({"--frames", "2", "--clock-step", "4294967312"});
    const auto small = panelAfter({"--frames", "2", "--clock-step", "16"});
    EXPECT_EQ(band(huge), band(small));
    EXPECT_NE(band(small), band(panelAfter({"--frames", "2", "--clock-step", "17"})));
}

TEST_P(NativeWraps, StatusColourStepsPastSixtyFiveThousand) {
    // Pass 65,537 draws in colour 65,539, whose low 16 bits are pass 1's colour 3.
    const auto late = panelAfter({"--frames", "65538", "--clock-step", "16"});
    const auto early = panelAfter({"--frames", "2", "--clock-step", "16"});
    EXPECT_EQ(band(late), band(early));
}

INSTANTIATE_TEST_SUITE_P(NativeAndFirmware, Wraps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "firmware" : "native"; });
INSTANTIATE_TEST_SUITE_P(NativeOnly, NativeWraps, ::testing::Values(false),
                         [](const auto&) { return "native"; });

}  // namespace
