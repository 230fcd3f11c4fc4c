// The chip probe (platform/device/probe) under the emulator: its serial
// table, read as a person at a new board would read it, has every row of
// the cycle model's costs, each measured as the model predicts; the rows
// that tell wait states from buffering have the model's exact figures; the
// PendSV row has its barriers; the bus-speed ladder's bands are drawn as
// the pattern says, at the default build and at a wider strobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// The table's rows, in order: what a board must measure as the model says.
const char* const ROWS[] = {
    "SysTick reads",     "8 GPIO stores",     "8 GPIO loads",      "8 RAM loads",       "8 RAM stores",
    "8 flash loads",     "8 flash loads +4",  "8 flash loads +8",  "8 flash loads +16", "8 flash loads +32",
    "8 flash loads +64", "32 NOPs in RAM",    "32 NOPs in flash",  "16 loops in flash", "8 B<c> taken",
    "8 B<c> not taken",  "4 BL + BX",         "4 LDM of 4",        "4 STM of 4",        "2 PUSH+POP of 4",
    "BL, POP {pc}",      "PendSV in and out", "compute row",       "stream row",        "frame 63",
};

// The rows that tell flash wait states from buffering, and PendSV with its
// barriers, at the model's figures worked out by hand (README.md, "The cycle
// model"): a flash load 2 + 2 whatever its stride; the loop BLX 2, its first
// word 2, MOVS and NOP 2, the loop's word 2, 16 SUBS, 15 taken BNE with the
// word fetched again 15 x (2 + 2), the last BNE 1, the BX LR's word 2, BX 2;
// PendSV the store 2, entry 17, BX LR 2, return 10, DSB 3 and ISB 3.
const std::map<std::string, uint64_t> EXACT = {
    {"8 flash loads +4", 32}, {"8 flash loads +8", 32},   {"8 flash loads +16", 32},
    {"8 flash loads +32", 32}, {"8 flash loads +64", 32}, {"16 loops in flash", 89},
    {"PendSV in and out", 37},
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
    ASSERT_EQ(got.size(), rows + 5) << slurp(serial);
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
        if (EXACT.count(what)) {
            EXPECT_EQ(measured, EXACT.at(what)) << l;
        }
        frame = measured;
    }
    // Hundredths of a millisecond at 48 MHz, to the nearest.
    const uint64_t h = (frame * 100000 + 24000000) / 48000000;
    char ms[64];
    snprintf(ms, sizeof ms, "frame %llu.%02llu ms, model %llu.%02llu ms at 48 MHz", static_cast<unsigned long long>(h / 100),
             static_cast<unsigned long long>(h % 100), static_cast<unsigned long long>(h / 100),
             static_cast<unsigned long long>(h % 100));
    EXPECT_EQ(got[2 + rows], ms);
    EXPECT_EQ(got[3 + rows], "25 of 25 rows as the model says");
    EXPECT_EQ(got[4 + rows],
              "chip-probe: on the LCD, A: the next page (the rest of the table, the bus-speed ladder), B: back");
}

// The PendSV row's code: ISB after CPSIE (a pending exception taken before
// the first reading), DSB and ISB after the ICSR store (PendSV taken before
// the second), in that order.
TEST(DeviceProbe, ThePendSvRowHasItsBarriers) {
    if (access(PROBE_ELF_PATH, R_OK) != 0)
        GTEST_SKIP() << PROBE_ELF_PATH << " was not built (tools/build-firmware)";
    const ProgramResult r = runProgram("/usr/bin/arm-none-eabi-objdump", {"-d", "--disassemble=probe_pendsv", PROBE_ELF_PATH});
    if (r.status == 127 || access("/usr/bin/arm-none-eabi-objdump", X_OK) != 0)
        GTEST_SKIP() << "no arm-none-eabi-objdump";
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ops;
    const std::regex insn(R"(^\s*[0-9a-f]+:\s+(?:[0-9a-f]{4} ?)+\s+(\w+)(?:\s+([^@;\n]*))?)");
    for (const std::string& l : lines(r.out)) {
        std::smatch m;
        if (std::regex_search(l, m, insn)) {
            std::string operands = m[2];
            operands.erase(operands.find_last_not_of(" \t") + 1);
            ops.push_back(m[1].str() + (operands.empty() ? "" : " " + operands));
        }
    }
    std::string seq;
    for (const std::string& op : ops)
        seq += op + "; ";
    const std::regex order(R"(cpsie i; isb sy; ldr r0, \[r7, #0\]; str r3, \[r2, #0\]; dsb sy; isb sy; ldr r1, \[r7, #0\]; cpsid i;)");
    EXPECT_TRUE(std::regex_search(seq, order)) << seq;
}

// The ladder's page (A twice): each band's 12 rows the pattern, bars of
// white, black, red and cyan 11 pixels wide from column 0, under a label in
// yellow; a band narrower than the image's strobe left black under a grey
// label. The run keeps the default strict bus check.
TEST(DeviceProbe, TheBusSpeedLadderDrawsEachBandAsThePatternSays) {
    struct Band {
        uint32_t low, high;
    };
    const Band bands[] = {{6, 6}, {6, 6}, {4, 4}, {4, 4}, {3, 3}, {3, 3}, {2, 2}};
    const uint16_t colours[4] = {0xFFFF, 0x0000, 0xF800, 0x07FF};
    for (uint32_t width : {2u, 3u}) {
        const std::string image =
            width == 2 ? std::string(PROBE_ELF_PATH) : std::string(DEVICE_BUILD_DIR) + "-strobe3/chip-probe.elf";
        if (access(image.c_str(), R_OK) != 0)
            GTEST_SKIP() << image << " was not built (tools/build-firmware)";
        TempDir dir("globe-ladder-test");
        ASSERT_TRUE(dir.ok());
        const std::string dump = dir / "ladder.raw";
        const ProgramResult r =
            runProgram(GLOBE_DEMO_PATH, {"--headless", "--firmware", image, "--frames", "6", "--press", "a@3,a@5",
                                         "--dump", dump, "--serial", dir / "serial"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string bytes = slurp(dump);
        ASSERT_EQ(bytes.size(), 220u * 176 * 2);
        auto pixel = [&bytes](int x, int y) {
            const size_t at = (static_cast<size_t>(y) * 220 + x) * 2;
            return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
        };
        for (size_t k = 0; k < sizeof bands / sizeof bands[0]; ++k) {
            const int labelTop = 8 + 20 * static_cast<int>(k), top = labelTop + 8;
            const bool drawn = bands[k].low >= width;
            int wrong = 0, lit = 0;
            for (int y = top; y < top + 12; ++y)
                for (int x = 0; x < 220; ++x)
                    wrong += pixel(x, y) != (drawn ? colours[(x / 11) % 4] : 0);
            const uint16_t labelColour = drawn ? 0xFFE0 : 0x8410;
            for (int y = labelTop; y < top; ++y)
                for (int x = 0; x < 220; ++x)
                    lit += pixel(x, y) == labelColour;
            EXPECT_EQ(wrong, 0) << "band " << k << " at strobe " << width;
            EXPECT_GT(lit, 50) << "band " << k << "'s label at strobe " << width;
        }
    }
}

}  // namespace
