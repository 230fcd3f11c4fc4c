// The device's runs of one colour (platform/device/lcd_runs.S) against the
// portable engine: the test image fixtures/runs.S draws the cases of
// fixtures/runs_cases.def with the assembly routines in the emulator, the
// engine's Direct draws the same cases here, and every bus write of the two
// must be the same, in the same order.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "arith/sfixed.h"
#include "engine/direct.h"
#include "engine/lcd.h"
#include "platform/host/host_platform.h"
#include "tests/support/child_process.h"

namespace {

// The bus writes as globe-demo's --trace writes them, one a line.
std::string traceLine(uint32_t w) {
    char line[16];
    snprintf(line, sizeof line, "%c %04x\n", (w & Panel::DATA_FLAG) ? 'D' : 'C', w & 0xFFFF);
    return line;
}

void rect(int32_t x, int32_t y, int32_t n, int32_t rows, int32_t c) {
    Direct screen(nullptr);
    screen.fillRect(x, y, n, rows, c);
}

void repeat(uint32_t word, uint32_t n) {
    lcd::selectRegister(lcd::REG_PIXELS);
    lcd::repeatData(static_cast<uint16_t>(word), n);
}

// One glyph, code 33, in a font of its own with the case's cell and height;
// printed at (x, y) in colour c. The engine sends the cursor home after it.
void glyph(int32_t x, int32_t y, int32_t cellWidth, int32_t c, int32_t height, std::vector<uint8_t> rows) {
    std::vector<uint8_t> font = {static_cast<uint8_t>(cellWidth), static_cast<uint8_t>(height), 33, 1, 5};
    font.insert(font.end(), rows.begin(), rows.end());
    Direct screen(font.data());
    screen.setTextPosition(SFixed(x), SFixed(y));
    screen.setTextColor(c);
    screen.print("!");
}

std::string portableTrace() {
    std::vector<uint32_t> bus;
    host::panel.powerOn();
    host::panel.setRecorder(&bus);
#define RECT(x, y, n, rows, c) rect(x, y, n, rows, c);
#define REPEAT(word, n) repeat(word, n);
#define GLYPH(x, y, w, c, h, ...) glyph(x, y, w, static_cast<int32_t>(c), h, {__VA_ARGS__});
#include "tests/fixtures/runs_cases.def"
#undef RECT
#undef REPEAT
#undef GLYPH
    host::panel.setRecorder(nullptr);
    std::string trace;
    for (uint32_t w : bus)
        trace += traceLine(w);
    return trace;
}

TEST(DeviceRuns, AssemblyPutsThePortableEnginesWritesOnTheBus) {
    const std::string image = std::string(FWEMU_FIXTURES) + "/runs.elf";
    if (access(image.c_str(), R_OK) != 0)
        GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
    TempDir dir("globe-runs-test");
    ASSERT_TRUE(dir.ok());
    const std::string trace = dir / "trace";
    // The second pass: the first also holds the bus lines' set-up.
    const ProgramResult r =
        runProgram(GLOBE_DEMO_PATH, {"--headless", "--firmware", image, "--frames", "2", "--trace", trace});
    const std::string device = slurp(trace);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string portable = portableTrace();
    ASSERT_FALSE(portable.empty());
    // Compared line by line, so a failure names the first write that differs.
    size_t line = 1, i = 0;
    for (; i < portable.size() && i < device.size(); i += 7, ++line)
        ASSERT_EQ(device.substr(i, 7), portable.substr(i, 7)) << "bus write " << line;
    EXPECT_EQ(device.size(), portable.size()) << "the traces differ in length";
}

}  // namespace
