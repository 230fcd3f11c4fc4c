// The chip models on their own: the LCD bus decoded from the GPIO pins,
// button levels, pin interrupt edges, SysTick and the reset request.
#include <gtest/gtest.h>

#include <vector>

#include "fwemu/chip.h"
#include "panel/panel.h"
#include "fwemu/system_control.h"

namespace {

using namespace fwemu;

constexpr uint32_t GPIO = 0xA0000000;
constexpr uint32_t DIR0 = GPIO + 0x2000, DIR1 = GPIO + 0x2004, DIR2 = GPIO + 0x2008, MASK2 = GPIO + 0x2088,
                   PIN1 = GPIO + 0x2104, PIN2 = GPIO + 0x2108, MPIN2 = GPIO + 0x2188, SET0 = GPIO + 0x2200,
                   SET1 = GPIO + 0x2204, CLR0 = GPIO + 0x2280, CLR1 = GPIO + 0x2284;
constexpr uint32_t CD = 1u << 2, WR = 1u << 12;

class FwemuBus : public ::testing::Test {
protected:
    void SetUp() override {
        panel.setRecorder(&writes);
        w(DIR0, CD);
        w(DIR1, WR | (1u << 24) | 1u);
        w(DIR2, 0xFFFFu << 3);
        w(MASK2, ~(0xFFFFu << 3));
        w(SET1, WR);
        writes.clear();  // WR going high as it became an output was a pulse too
    }
    void w(uint32_t a, uint32_t v) { ASSERT_EQ(chip.write(a, v, 0), nullptr) << std::hex << a; }
    uint32_t r(uint32_t a) {
        uint32_t v = 0;
        EXPECT_EQ(chip.read(a, 0, v), nullptr) << std::hex << a;
        return v;
    }
    void strobe() {
        w(CLR1, WR);
        w(SET1, WR);
    }

    Panel panel;
    std::vector<uint32_t> writes;
    Chip chip{panel, [](uint8_t) {}};
};

TEST_F(FwemuBus, WordsAreTakenOnTheRisingEdgeOfWr) {
    w(CLR0, CD);
    w(MPIN2, 0x22u << 3);
    EXPECT_TRUE(writes.empty());
    w(CLR1, WR);
    EXPECT_TRUE(writes.empty()) << "WR falling";
    w(SET1, WR);
    w(SET1, WR);  // WR already high: no edge
    w(SET0, CD);
    w(MPIN2, 0xF800u << 3);
    strobe();
    strobe();  // the word left on the bus is written again
    EXPECT_EQ(writes, (std::vector<uint32_t>{0x22, Panel::DATA_FLAG | 0xF800, Panel::DATA_FLAG | 0xF800}));
    EXPECT_EQ(panel.pixel(0, 0), 0xF800);
    EXPECT_EQ(panel.pixel(1, 0), 0xF800);
}

TEST_F(FwemuBus, MaskedWritesChangeOnlyTheDataPins) {
    w(SET0, CD);
    w(DIR2, 0xFFFFFFFFu);
    w(PIN2, 0x7u);  // pins 0-2 (not the bus) high
    w(MPIN2, 0xFFFFFFFFu);
    EXPECT_EQ(r(PIN2), 0x7u | (0xFFFFu << 3)) << "pins outside the mask stay as they were";
    EXPECT_EQ(r(MPIN2), 0xFFFFu << 3);
    w(MPIN2, 0x12345u << 3);  // bits above 15 of the word fall outside pins 3-18
    strobe();
    EXPECT_EQ(writes.back(), Panel::DATA_FLAG | 0x2345u);
}

TEST_F(FwemuBus, ButtonsReadThroughEveryPinRegister) {
    chip.gpio.setInputs(1, (1u << 9) | (1u << 12));  // A held; WR is driven as an output
    uint32_t b = 0, w9 = 0, w4 = 0;
    EXPECT_EQ(chip.read(GPIO + 0x20 + 9, 0, b), nullptr);
    EXPECT_EQ(chip.read(GPIO + 0x1000 + 0x80 + 4 * 9, 0, w9), nullptr);
    EXPECT_EQ(chip.read(GPIO + 0x1000 + 0x80 + 4 * 4, 0, w4), nullptr);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(w9, 0xFFFFFFFFu);
    EXPECT_EQ(w4, 0u);
    EXPECT_EQ(r(PIN1) & ((1u << 9) | WR), (1u << 9) | WR);
    w(CLR1, WR);
    EXPECT_EQ(r(PIN1) & WR, 0u) << "an output pin reads what it drives";
}

TEST_F(FwemuBus, RegistersWithoutAModelAreRefused) {
    uint32_t v;
    EXPECT_NE(chip.read(GPIO + 0x2010, 0, v), nullptr);
    EXPECT_NE(chip.read(CLR1, 0, v), nullptr) << "write-only";
    EXPECT_NE(chip.read(0x400483F4, 0, v), nullptr);
    EXPECT_NE(chip.write(0x40050000, 1, 0), nullptr);
    EXPECT_NE(chip.write(0xA0004000, 1, 0), nullptr) << "level-sensitive pin interrupts";
}

TEST(FwemuPinInterrupts, EdgesOfTheSelectedPinPendTheirIrq) {
    PinInterrupts p;
    p.setSelect(0, 0);        // P0.0
    p.setSelect(1, 24 + 9);   // P1.9
    ASSERT_EQ(p.write(0x08, 0x3), nullptr);  // rising on both
    ASSERT_EQ(p.write(0x14, 0x2), nullptr);  // falling on 1
    const uint32_t none[2] = {0, 0}, p00[2] = {1, 0}, p19[2] = {0, 1u << 9};
    EXPECT_EQ(p.inputsChanged(none, p00), 0x1u);
    EXPECT_EQ(p.inputsChanged(p00, p00), 0x0u) << "held: no edge";
    EXPECT_EQ(p.inputsChanged(p00, none), 0x0u) << "falling edge not enabled on 0";
    EXPECT_EQ(p.inputsChanged(none, p19), 0x2u);
    EXPECT_EQ(p.inputsChanged(p19, none), 0x2u);
    uint32_t ist = 0;
    p.read(0x24, ist);
    EXPECT_EQ(ist, 0x3u);
    p.write(0x24, 0x1);
    p.read(0x24, ist);
    EXPECT_EQ(ist, 0x2u);
}

TEST(FwemuSysTick, CountsDownFromTheReloadValue) {
    SystemControl s;
    ASSERT_EQ(s.write(0x014, 9, 0), nullptr);    // RVR: 10 cycles a period
    ASSERT_EQ(s.write(0x018, 0, 0), nullptr);    // CVR cleared
    ASSERT_EQ(s.write(0x010, 7, 100), nullptr);  // enable at cycle 100
    uint32_t v = 0;
    // From 0 it loads 9 a cycle after enabling, and reaches 0 at 110.
    EXPECT_EQ(s.nextZero(), 110u);
    s.read(0x018, 105, v);
    EXPECT_EQ(v, 5u);
    s.read(0x010, 105, v);
    EXPECT_EQ(v & (1u << 16), 0u);
    EXPECT_EQ(s.takeable(), 0);
    s.reachZero();
    EXPECT_EQ(s.nextZero(), 120u);
    s.read(0x018, 111, v);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(s.takeable(), EXC_SYSTICK);
    s.read(0x010, 111, v);
    EXPECT_NE(v & (1u << 16), 0u) << "COUNTFLAG";
    s.read(0x010, 111, v);
    EXPECT_EQ(v & (1u << 16), 0u) << "cleared by the read";
    s.activate(EXC_SYSTICK);
    EXPECT_EQ(s.takeable(), 0);
    // Stopped, the counter keeps its value.
    s.write(0x010, 4, 115);
    s.read(0x018, 500, v);
    EXPECT_EQ(v, 5u);
    EXPECT_NE(s.write(0x010, 1, 500), nullptr) << "the reference clock has no model";
}

TEST(FwemuSystemControl, IrqsAreTakenByPriorityThenNumber) {
    SystemControl s;
    s.write(0x100, 0x7, 0);  // ISER
    s.pendIrqs(0x6);
    EXPECT_EQ(s.takeable(), EXC_IRQ0 + 1);
    s.write(0x400, 0x0000C000, 0);  // IRQ1 to the lowest priority
    EXPECT_EQ(s.takeable(), EXC_IRQ0 + 2);
    s.write(0x180, 0x4, 0);  // ICER
    EXPECT_EQ(s.takeable(), EXC_IRQ0 + 1);
    s.write(0x280, 0x2, 0);  // ICPR
    EXPECT_EQ(s.takeable(), 0);
}

TEST(FwemuSystemControl, ResetNeedsTheKey) {
    SystemControl s;
    s.write(0xD0C, 0x00000004, 0);
    EXPECT_FALSE(s.resetRequested());
    s.write(0xD0C, 0x05FA0004, 0);
    EXPECT_TRUE(s.resetRequested());
}

}  // namespace
