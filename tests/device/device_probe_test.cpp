// The chip probe (platform/device/probe) under the emulator: its serial
// table, read as a person at a new board would read it, has every row of
// the cycle model's costs, each measured as the model predicts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// The table's rows, in order: what a board must measure as the model says.
const char* const ROWS[] = {
    "SysTick reads",    "8 GPIO stores",    "8 GPIO loads",  "8 RAM loads",     "8 RAM stores",
    "8 flash loads",    "32 NOPs in RAM",   "32 NOPs in flash", "8 B<c> taken",  "8 B<c> not taken",
    "4 BL + BX",        "4 LDM of 4",       "4 STM of 4",    "2 PUSH+POP of 4", "BL, POP {pc}",
    "PendSV in and out", "compute row",     "stream row",    "frame 63",
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(DeviceProbe, EveryRowOfItsTableIsWhatTheModelPredicts) {
    if (access(PROBE_ELF_PATH, R_OK) != 0)
        GTEST_SKIP() << PROBE_ELF_PATH << " was not built (tools/build-firmware)";
    TempDir dir("globe-probe-test");
    ASSERT_TRUE(dir.ok());
    const std::string serial = dir / "serial";
    const ProgramResult r = runProgram(
        GLOBE_DEMO_PATH, {"--headless", "--firmware", PROBE_ELF_PATH, "--frames", "2", "--serial", serial});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(slurp(serial));
    const size_t rows = sizeof ROWS / sizeof ROWS[0];
    ASSERT_EQ(got.size(), rows + 4) << slurp(serial);
    EXPECT_EQ(got[0], "chip-probe: cycles measured with SysTick and the cycle model's (= the same, x not)");
    EXPECT_EQ(got[1], "what              measured   model");

    // "what" in 18 columns, the measured and the model's cycles right in 8
    // columns each, the mark.
    const std::regex row(R"((.{18})([ \d]{8})([ \d]{8}) ([=x]))");
    uint64_t frame = 0;
    for (size_t i = 0; i < rows; ++i) {
        const std::string& l = got[2 + i];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, row)) << "not a row: '" << l << "'";
        std::string what = m[1];
        what.erase(what.find_last_not_of(' ') + 1);
        EXPECT_EQ(what, ROWS[i]);
        const uint64_t measured = std::stoull(m[2]), model = std::stoull(m[3]);
        EXPECT_EQ(measured, model) << l;
        EXPECT_EQ(m[4], "=") << l;
        frame = measured;
    }
    // Hundredths of a millisecond at 48 MHz, to the nearest.
    const uint64_t h = (frame * 100000 + 24000000) / 48000000;
    char ms[64];
    snprintf(ms, sizeof ms, "frame %llu.%02llu ms, model %llu.%02llu ms at 48 MHz", static_cast<unsigned long long>(h / 100),
             static_cast<unsigned long long>(h % 100), static_cast<unsigned long long>(h / 100),
             static_cast<unsigned long long>(h % 100));
    EXPECT_EQ(got[2 + rows], ms);
    EXPECT_EQ(got[3 + rows], "19 of 19 rows as the model says");
}

}  // namespace
