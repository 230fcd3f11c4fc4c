// The firmware machine running the test images: the timer interrupt, the
// exception frame, pin interrupts, the system reset, --start-frame, faults
// and the cycle count of a pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "gdbstub/target.h"
#include "machines/firmware_machine.h"
#include "machines/reverse_debugger.h"

namespace {

std::string fixture(const char* name) { return std::string(FWEMU_FIXTURES) + "/" + name; }

#define NEED_IMAGE(path)                                                                \
    if (access((path).c_str(), R_OK) != 0)                                               \
    GTEST_SKIP() << (path) << " was not built (no ARM cross compiler)"

std::unique_ptr<machines::FirmwareMachine> start(const std::string& image, int32_t startFrame = 0) {
    machines::FirmwareConfig config;
    config.image = image;
    config.startFrame = startFrame;
    std::string error;
    auto m = machines::makeFirmwareMachine(config, error);
    EXPECT_TRUE(m) << error;
    return m;
}

// Runs a pass with these buttons held; its cycle count from the stats line.
// The chip's peripheral windows, as a chip of its own has them.
const std::vector<fwemu::Chip::Mapped>& windows() {
    static Panel panel;
    static const fwemu::Chip chip{panel, [](uint8_t) {}};
    return chip.windows();
}

uint64_t pass(machines::Machine& m, machines::ButtonSet held = 0) {
    m.setButtons(held);
    const machines::PassResult r = m.runPass();
    EXPECT_TRUE(r.ok) << r.fault;
    const std::string line = m.passStats();
    return std::stoull(line.substr(line.find(": ") + 2));
}

uint64_t instructionsOf(const std::string& stats) {
    const size_t bus = stats.find("bus writes, ");
    return std::stoull(stats.substr(bus + 12));
}

// The timer image draws (0,0) ticks, (1,0) Reset presses, (2,0) passes since
// reset, (3,0) Main::frame.
enum Pixel { TICKS, PRESSES, PASSES, FRAME };

TEST(FwemuTimer, TicksAtTheConfiguredPeriod) {
    const std::string image = fixture("timer.elf");
    NEED_IMAGE(image);
    auto m = start(image);
    uint64_t cycles = pass(*m);
    // Each pass draws the ticks counted up to the same point of it: from the
    // second pass's drawing to the sixth's, one per 1000 cycles.
    cycles += pass(*m);
    const int first = m->panel().pixel(TICKS, 0);
    uint64_t between = 0;
    for (int i = 0; i < 4; ++i)
        between += pass(*m);
    cycles += between;
    EXPECT_NEAR(m->panel().pixel(TICKS, 0) - first, static_cast<double>(between) / 1000, 1.0);
    EXPECT_GT(m->panel().pixel(TICKS, 0), 100) << "interrupts landed in the register check loop";
    EXPECT_EQ(m->panel().pixel(PASSES, 0), 6);
    EXPECT_EQ(m->clockNow(), static_cast<int64_t>(cycles / 48000)) << "the clock is the cycle count";
}

TEST(FwemuTimer, InterruptedCodeKeepsItsRegistersFlagsAndStack) {
    // The image's check loop runs UDF if r0-r3, r12, the flags or SP change
    // across an interrupt, with SP off 8-byte alignment so the frame is
    // realigned; hundreds of interrupts land in it.
    const std::string image = fixture("timer.elf");
    NEED_IMAGE(image);
    auto m = start(image);
    for (int i = 0; i < 40; ++i) {
        m->setButtons(0);
        const machines::PassResult r = m->runPass();
        ASSERT_TRUE(r.ok) << "pass " << i << ": " << r.fault;
    }
    EXPECT_GT(m->panel().pixel(TICKS, 0), 1000);
}

TEST(FwemuTimer, ResetPinInterruptOncePerRisingEdge) {
    const std::string image = fixture("timer.elf");
    NEED_IMAGE(image);
    const struct {
        const char* script;
        machines::ButtonSet held[8];
        int presses;
    } cases[] = {
        {"none", {}, 0},
        {"held for three passes", {0, 0, machines::BTN_RESET, machines::BTN_RESET, machines::BTN_RESET, 0, 0, 0}, 1},
        {"pressed twice", {0, machines::BTN_RESET, 0, machines::BTN_RESET, 0, 0, 0, 0}, 2},
        {"another button", {0, machines::BTN_A, machines::BTN_A | machines::BTN_B, 0, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        auto m = start(image);
        for (machines::ButtonSet held : c.held)
            pass(*m, held);
        EXPECT_EQ(m->panel().pixel(PRESSES, 0), c.presses) << c.script;
    }
}

TEST(FwemuTimer, FlashRestartsTheImage) {
    const std::string image = fixture("timer.elf");
    NEED_IMAGE(image);
    auto m = start(image, 50);
    for (int i = 0; i < 3; ++i)
        pass(*m);
    EXPECT_EQ(m->panel().pixel(FRAME, 0), 52) << "--start-frame read from the start-frame cell";
    // Flash's pin interrupt writes AIRCR: the pass after starts from reset,
    // with fresh RAM; --start-frame applies to the first start only.
    pass(*m, machines::BTN_FLASH);
    EXPECT_EQ(m->panel().pixel(PASSES, 0), 1);
    EXPECT_EQ(m->panel().pixel(FRAME, 0), 0);
    EXPECT_LT(m->clockNow(), 2) << "the clock starts again";
    pass(*m, machines::BTN_FLASH);  // held: no new edge
    EXPECT_EQ(m->panel().pixel(PASSES, 0), 2);
}

// The debugger reads peripheral registers as whole words, refuses those
// whose read has an effect, and the firmware's run does not notice.
TEST(FwemuDebugTarget, ReadsPeripheralWords) {
    const std::string image = fixture("timer.elf");
    NEED_IMAGE(image);
    auto m = start(image);
    for (int i = 0; i < 3; ++i)
        pass(*m);
    machines::ReverseDebugger debugger(*m);
    gdbstub::Target& t = debugger.target();
    const struct {
        uint32_t address, size;
        bool ok;
        uint32_t first;  // the first word read, when ok
    } cases[] = {
        {0xE000E014, 4, true, 999},        // SysTick's reload, as the image sets it
        {0xE000E010, 12, true, 0x7},       // CSR (COUNTFLAG masked below), RVR, CVR
        {0x40048000, 4, true, 0x2},        // SYSMEMREMAP
        {0x40008000, 4, false, 0},         // the serial port's RBR
        {0x4000800C, 12, false, 0},        // LCR, then LSR
        {0x40048000, 2, false, 0},         // half a register
        {0x40048002, 4, false, 0},
        {0x4004BFFC, 8, false, 0},         // out of SYSCON's window
        {0x0FFFFFFC, 8, false, 0},         // neither flash nor RAM
    };
    for (const auto& c : cases) {
        uint8_t b[16] = {};
        ASSERT_LE(c.size, sizeof b);
        EXPECT_EQ(t.readMemory(c.address, b, c.size), c.ok) << std::hex << c.address << "," << c.size;
        const uint32_t first = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        if (c.ok) {
            EXPECT_EQ(c.address == 0xE000E010 ? first & 0xFFFF : first, c.first) << std::hex << c.address;
        }
    }
    uint8_t sp[4];
    EXPECT_TRUE(t.readMemory(0, sp, 4)) << "flash reads as before";
    const std::string map = t.memoryMap();
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x0\" length=\"0x40000\">"), std::string::npos) << map;
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x10000000\" length=\"0x8000\"/>"), std::string::npos) << map;
    for (const fwemu::Chip::Mapped& w : windows()) {
        char region[96];
        snprintf(region, sizeof region, "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>", w.base, w.size);
        EXPECT_NE(map.find(region), std::string::npos) << region;
    }
}

TEST(FwemuDebugTarget, PeripheralReadsLeaveTheRunAsItWas) {
    const std::string image = fixture("timer.elf");
    NEED_IMAGE(image);
    auto plain = start(image), peeked = start(image);
    machines::ReverseDebugger debugger(*peeked);
    gdbstub::Target& t = debugger.target();
    int words = 0;
    for (int i = 0; i < 4; ++i) {
        // Every word of every window, between the passes.
        for (const fwemu::Chip::Mapped& w : windows())
            for (uint32_t a = w.base; a < w.base + w.size; a += 4) {
                uint8_t b[4];
                words += t.readMemory(a, b, 4);
            }
        EXPECT_EQ(pass(*peeked), pass(*plain)) << "pass " << i;
    }
    EXPECT_GT(words, 4 * 100) << "few registers read";
    for (const int p : {TICKS, PRESSES, PASSES, FRAME})
        EXPECT_EQ(peeked->panel().pixel(p, 0), plain->panel().pixel(p, 0)) << p;
}

TEST(FwemuFaults, ReportTheInstructionAndTheAddress) {
    const std::string image = fixture("faults.elf");
    NEED_IMAGE(image);
    std::string error;
    const auto elf = fwemu::ElfImage::load(image, error);
    ASSERT_TRUE(elf) << error;
    const struct {
        machines::ButtonSet button;
        const char* symbol;
        const char* what;
        const char* address;  // nullptr: none
    } cases[] = {
        {machines::BTN_A, "fault_unmapped_write", "write to unmapped memory", "0x30000000"},
        {machines::BTN_B, "fault_unmodelled_read", "read: no model for this peripheral register", "0x400483f4"},
        {machines::BTN_UP, "fault_undefined", "undefined instruction: HardFault", nullptr},
        {machines::BTN_DOWN, "fault_stack", "stack overflow below RAM", "0x0ffffffc"},
        {machines::BTN_LEFT, "fault_flash_write", "write to flash", "0x00000100"},
    };
    for (const auto& c : cases) {
        auto m = start(image);
        pass(*m);
        pass(*m);
        m->setButtons(c.button);
        machines::PassResult r = m->runPass();
        ASSERT_FALSE(r.ok) << c.symbol;
        char pc[16];
        snprintf(pc, sizeof pc, "0x%08x", elf->symbol(c.symbol)->address);
        std::string expected = std::string("firmware fault: ") + c.what + " at PC " + pc + " (" + c.symbol + "+0x0)";
        if (c.address)
            expected += std::string(", address ") + c.address;
        EXPECT_EQ(r.fault, expected);
        EXPECT_EQ(m->panel().pixel(0, 0), 0x1234) << c.symbol << ": the panel keeps what was drawn";
        r = m->runPass();
        EXPECT_EQ(r.fault, expected) << "the machine stays stopped";
    }
}

TEST(FwemuCycles, APassCostsWhatTheModelSays) {
    // tests/fixtures/cycles.S works the figures out block by block.
    const std::string image = fixture("cycles.elf");
    NEED_IMAGE(image);
    auto m = start(image);
    pass(*m);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pass(*m), 101u);
        EXPECT_EQ(instructionsOf(m->passStats()), 33u);
    }
}

}  // namespace
