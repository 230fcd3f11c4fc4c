// The chip models on their own: the LCD bus decoded from the GPIO pins and
// its strobe held to the panel's rule, button levels, pin interrupt edges,
// SysTick, the reset request and the debugger's reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "panel/panel.h"
#include "fwemu/system_control.h"

namespace {

using namespace fwemu;

constexpr uint32_t GPIO = 0xA0000000;
// The digit in each name is the port. Registers of one kind sit four bytes apart, one word per
// port, so DIR2 is DIR0 + 8 and MPIN2 is port 2's word of the masked pin registers.
constexpr uint32_t DIR0 = GPIO + 0x2000, DIR1 = GPIO + 0x2004, DIR2 = GPIO + 0x2008, MASK2 = GPIO + 0x2088,
                   PIN1 = GPIO + 0x2104, PIN2 = GPIO + 0x2108, MPIN2 = GPIO + 0x2188, SET0 = GPIO + 0x2200,
                   SET1 = GPIO + 0x2204, CLR0 = GPIO + 0x2280, CLR1 = GPIO + 0x2284;
// CD is a pin of port 0 and WR a pin of port 1, so each needs the SET and CLR registers of its own
// port. The data word lies on port 2, pins 3 to 18, hence the shift by 3 wherever a word goes to
// MPIN2.
constexpr uint32_t CD = 1u << 2, WR = 1u << 12;

// Brings the bus to its idle state through the chip's registers, as firmware would: lines made
// outputs, data pins unmasked, WR high. A test then drives edges with w() and strobe() and looks
// at what reached the panel in writes.
class FwemuBus : public ::testing::Test {
protected:
    void SetUp() override {
        panel.setRecorder(&writes);
        w(DIR0, CD);
        w(DIR1, WR | (1u << 24) | 1u);
        w(DIR2, 0xFFFFu << 3);
        // A set mask bit shields its pin from MPIN2, so the complement leaves just pins 3 to 18
        // open to masked writes. Without it a word stored there would disturb the port's other
        // pins.
        w(MASK2, ~(0xFFFFu << 3));
        w(SET1, WR);
        writes.clear();  // WR going high as it became an output was a pulse too
    }
    // Each write two cycles after the one before, as the strobe rule allows.
    void w(uint32_t a, uint32_t v) {
        // The clock moves before the write, so the first write of the set-up is at cycle 2. A
        // failed assertion returns from this helper alone, and the test goes on with its next
        // line.
        now += 2;
        ASSERT_EQ(chip.write(a, v, now), nullptr) << std::hex << a;
    }
    // Reads at cycle 0 whatever now holds, which is enough here because the pin registers read in
    // these tests do not depend on the time.
    uint32_t r(uint32_t a) {
        uint32_t v = 0;
        EXPECT_EQ(chip.read(a, 0, v), nullptr) << std::hex << a;
        return v;
    }
    // One whole pulse: WR falls, then rises two cycles later through w()'s step. The panel takes
    // the word at the rise, so CD and the data must be in place before the call.
    void strobe() {
        w(CLR1, WR);
        w(SET1, WR);
    }

    // Declared before the chip because members are built in the order they are declared, and the
    // chip's initialiser uses the panel.
    Panel panel;
    std::vector<uint32_t> writes;
    Chip chip{panel, [](uint8_t) {}};
    uint64_t now = 0;
};

// The panel's strobe rule on timed writes: each case a list of writes at
// their cycles (from 100 on, after the bus lines' set-up), the first refused
// one and its line, or -1 and none.
struct TimedWrite {
    uint32_t address, value;
    uint64_t cycle;
};
struct StrobeCase {
    const char* name;
    std::vector<TimedWrite> writes;
    // An index into writes, counted from 0, not a cycle. Writes after it are never made, so a case
    // can show one refusal at most, and it must be the last thing that matters in its list.
    int refused;
    const char* line;
};
// Stands in the cycle's place for a write made without a time. A pulse with such an edge at either
// end is not measured, as the last two cases below show.
constexpr uint64_t UNTIMED = Gpio::UNTIMED;
// Traced for the first case: WR falls at 100, rises at 102 and falls again at 103. The low time of
// 2 passes, the high time is 103 - 102 = 1, so the write at index 2 is refused. The lines are
// compared whole, so the singular "1 cycle" and the plural count too.
const StrobeCase STROBE_CASES[] = {
    {"WR high 1 cycle between two pulses", {{CLR1, WR, 100}, {SET1, WR, 102}, {CLR1, WR, 103}}, 2,
     "LCD bus: WR high for 1 cycle, 2 needed"},
    {"WR low 1 cycle", {{CLR1, WR, 100}, {SET1, WR, 101}}, 1, "LCD bus: WR low for 1 cycle, 2 needed"},
    {"the word changed while WR is low", {{MPIN2, 1u << 3, 99}, {CLR1, WR, 100}, {MPIN2, 2u << 3, 101}}, 2,
     "LCD bus: the data lines changed while WR was low, 1 cycle after it fell"},
    {"CD changed while WR is low", {{CLR1, WR, 100}, {SET0, CD, 102}, {SET1, WR, 104}}, 1,
     "LCD bus: CD changed while WR was low, 2 cycles after it fell"},
    {"CD changed 0 cycles before WR falls", {{SET0, CD, 100}, {CLR1, WR, 100}}, 1,
     "LCD bus: CD changed 0 cycles before WR fell, 1 needed"},
    {"the word changed 0 cycles before WR falls", {{MPIN2, 5u << 3, 100}, {CLR1, WR, 100}}, 1,
     "LCD bus: the data lines changed 0 cycles before WR fell, 1 needed"},
    // At the rule's limits: CD and the word in the cycle before WR falls, WR
    // low 2, high 2, the next word in the cycle after WR rises.
    {"every figure at its limit",
     {{MPIN2, 7u << 3, 99}, {SET0, CD, 100}, {CLR1, WR, 101}, {SET1, WR, 103}, {MPIN2, 8u << 3, 104},
      {CLR1, WR, 105}, {SET1, WR, 107}},
     -1, ""},
    {"the same word stored again while WR is low", {{CLR1, WR, 100}, {MPIN2, 0, 101}, {SET1, WR, 102}}, -1, ""},
    {"untimed writes are not timed", {{CLR1, WR, UNTIMED}, {SET1, WR, UNTIMED}, {CLR1, WR, 100}, {SET1, WR, 102}},
     -1, ""},
    {"a rising edge after an untimed fall", {{CLR1, WR, UNTIMED}, {SET1, WR, 100}}, -1, ""},
};

// Each case gets a panel and chip of its own, since the rule looks back at the times of earlier
// edges and one case's pulses would otherwise be measured against the next one's.
TEST(FwemuStrobe, TimedWritesKeepTheRule) {
    for (const StrobeCase& c : STROBE_CASES) {
        Panel p;
        Chip fresh{p, [](uint8_t) {}};
        // The same idle bus as the fixture's, at cycles 1 to 5. WR is high long before cycle 100,
        // so the set-up cannot make a case's first pulse too narrow.
        for (const TimedWrite& tw : {TimedWrite{DIR0, CD, 1}, TimedWrite{DIR1, WR, 2}, TimedWrite{DIR2, 0xFFFFu << 3, 3},
                                     TimedWrite{MASK2, ~(0xFFFFu << 3), 4}, TimedWrite{SET1, WR, 5}})
            ASSERT_EQ(fresh.write(tw.address, tw.value, tw.cycle), nullptr) << c.name;
        int refused = -1;
        std::string line;
        for (size_t i = 0; i < c.writes.size() && refused < 0; ++i) {
            // A null result means the write was accepted, otherwise it is the text of the refusal.
            // The loop ends at the first one, and with none the index stays -1 and the line empty,
            // as the table writes it.
            if (const char* why = fresh.write(c.writes[i].address, c.writes[i].value, c.writes[i].cycle)) {
                refused = static_cast<int>(i);
                line = why;
            }
        }
        EXPECT_EQ(refused, c.refused) << c.name << ": " << line;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

// Low runs from a fall to the next rise, high from a rise to the next fall, and period from one
// fall to the next. Each figure is kept with the address of the instruction that ended it.
TEST_F(FwemuBus, TheNarrowestPulsesAreKeptWithTheirInstructions) {
    EXPECT_EQ(chip.gpio.narrowest().low.cycles, 0u) << "no timed pulse yet: WR rose as it became an output";
    // The falls at 100, 108, 113 and 120 give periods of 8, 5 and 7, so 5 is kept with 0x108. The
    // lows are 5, 2 and 4, so 2 is kept with 0x106, the store that raised WR. The highs are all 3,
    // and a tie does not replace the first, at 0x104.
    const struct {
        uint32_t pc, address;
        uint64_t cycle;
    } steps[] = {
        {0x100, CLR1, 100}, {0x102, SET1, 105},  // low 5
        {0x104, CLR1, 108}, {0x106, SET1, 110},  // high 3, low 2, period 8
        {0x108, CLR1, 113}, {0x10A, SET1, 117},  // high 3 again: the first stays; period 5
        {0x10C, CLR1, 120},                      // high 3, period 7
    };
    for (const auto& s : steps) {
        // Set before each write because the write itself carries no program address, and the
        // figures take theirs from here.
        chip.instructionAddress = s.pc;
        ASSERT_EQ(chip.write(s.address, WR, s.cycle), nullptr);
    }
    const Gpio::StrobeFigures f = chip.gpio.narrowest();
    EXPECT_EQ(f.low.cycles, 2u);
    EXPECT_EQ(f.low.pc, 0x106u);
    EXPECT_EQ(f.high.cycles, 3u);
    EXPECT_EQ(f.high.pc, 0x104u);
    EXPECT_EQ(f.period.cycles, 5u);
    EXPECT_EQ(f.period.pc, 0x108u);
}

// CD low makes the first word a command, recorded bare, and CD high makes the next ones data,
// recorded with DATA_FLAG. CD and the word are set while WR is high, as the strobe rule wants.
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
    // Two strobes of one word fill two neighbouring pixels, so the panel moves on with each data
    // word even when the bus has not changed.
    EXPECT_EQ(panel.pixel(0, 0), 0xF800);
    EXPECT_EQ(panel.pixel(1, 0), 0xF800);
}

TEST_F(FwemuBus, MaskedWritesChangeOnlyTheDataPins) {
    w(SET0, CD);
    // Makes the whole port an output, so that PIN2 reads back what is driven on each pin, those
    // outside the mask included.
    w(DIR2, 0xFFFFFFFFu);
    w(PIN2, 0x7u);  // pins 0-2 (not the bus) high
    w(MPIN2, 0xFFFFFFFFu);
    EXPECT_EQ(r(PIN2), 0x7u | (0xFFFFu << 3)) << "pins outside the mask stay as they were";
    // Read through the mask, the shielded pins come back as 0, so pins 0 to 2 are missing here
    // although PIN2 has just shown them high.
    EXPECT_EQ(r(MPIN2), 0xFFFFu << 3);
    // Bit 16 of 0x12345 would land on pin 19, which the mask shields, so 0x2345 is left on the
    // bus.
    w(MPIN2, 0x12345u << 3);  // bits above 15 of the word fall outside pins 3-18
    strobe();
    EXPECT_EQ(writes.back(), Panel::DATA_FLAG | 0x2345u);
}

// The same pin has three views. The byte registers hold one byte per pin, 32 to a port, so P1.9 is
// at 0x20 + 9. The word registers take four bytes per pin, 0x80 to a port, so it is at 0x1000 +
// 0x80 + 36. A high pin reads 1 as a byte and all ones as a word.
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
    // The input level given for WR above stays high, so a 0 read after this can come only from the
    // output latch.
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

// The execution priority of Thread mode with nothing masked: below every
// configurable priority.
constexpr int THREAD = 4;

// Selection numbers run on through the ports, with port 1 starting at 24, so P1.9 is 33. The
// enables and the result have one bit per interrupt, not per pin, while the levels passed in have
// one word per port.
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
    // Writing a 1 clears that interrupt's latched edge and leaves the others, so of 0x3 just bit 1
    // remains.
    p.write(0x24, 0x1);
    p.read(0x24, ist);
    EXPECT_EQ(ist, 0x2u);
}

// The number is written through SYSCON and the edges are then given to the pin interrupt block, so
// this also checks that the chip hands the selection on. For example, 55 is port 1 pin 55 - 24 =
// 31, and 64 + 9 keeps its low six bits and names pin 9 of port 0.
TEST(FwemuPinInterrupts, SelectionsPastTheLastPinNameNoPin) {
    // PINTSEL keeps six bits: 0-23 port 0, 24-55 port 1, 56-63 no pin.
    const struct {
        uint32_t written;
        int port;  // -1: no pin
        int bit;
    } cases[] = {
        {23, 0, 23}, {24, 1, 0}, {55, 1, 31}, {56, -1, 0}, {63, -1, 0}, {64 + 9, 0, 9},
    };
    const uint32_t low[2] = {0, 0}, high[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    for (const auto& c : cases) {
        Panel panel;
        fwemu::Chip chip(panel, [](uint8_t) {});
        ASSERT_EQ(chip.write(0x40048178, c.written, 0), nullptr);  // PINTSEL0
        uint32_t v = 0;
        chip.read(0x40048178, 0, v);
        EXPECT_EQ(v, c.written & 0x3F) << c.written;
        ASSERT_EQ(chip.pint.write(0x08, 0x1), nullptr);  // rising edges on 0
        // With all pins rising at once, a selection that names a pin must fire, and one that names
        // none must stay quiet.
        EXPECT_EQ(chip.pint.inputsChanged(low, high), c.port < 0 ? 0u : 1u) << c.written << ": every pin rises";
        if (c.port < 0)
            continue;
        // The reverse check: the selected pin alone stays low, so an interrupt here would mean
        // that the selection was decoded to another pin.
        uint32_t others[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        others[c.port] &= ~(1u << c.bit);
        EXPECT_EQ(chip.pint.inputsChanged(low, others), 0u) << c.written << ": every pin but the selected one rises";
    }
}

TEST(FwemuSysTick, CountsDownFromTheReloadValue) {
    SystemControl s;
    ASSERT_EQ(s.write(0x014, 9, 0), nullptr);    // RVR: 10 cycles a period
    ASSERT_EQ(s.write(0x018, 0, 0), nullptr);    // CVR cleared
    ASSERT_EQ(s.write(0x010, 7, 100), nullptr);  // enable at cycle 100
    uint32_t v = 0;
    // From 0 it loads 9 a cycle after enabling, and reaches 0 at 110.
    EXPECT_EQ(s.nextZero(), 110u);
    // The counter holds 9 at 101 and loses one a cycle, so at 105 it holds 9 - 4 = 5.
    s.read(0x018, 105, v);
    EXPECT_EQ(v, 5u);
    s.read(0x010, 105, v);
    EXPECT_EQ(v & (1u << 16), 0u);
    EXPECT_EQ(s.takeable(THREAD), 0);
    // The test has to report the zero itself, as reading at a later cycle does not do it. This
    // pends the exception, sets COUNTFLAG and moves the next zero on by a period of reload + 1
    // cycles, from 110 to 120.
    s.reachZero();
    EXPECT_EQ(s.nextZero(), 120u);
    s.read(0x018, 111, v);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(s.takeable(THREAD), EXC_SYSTICK);
    s.read(0x010, 111, v);
    EXPECT_NE(v & (1u << 16), 0u) << "COUNTFLAG";
    s.read(0x010, 111, v);
    EXPECT_EQ(v & (1u << 16), 0u) << "cleared by the read";
    s.activate(EXC_SYSTICK);
    EXPECT_EQ(s.takeable(s.priority(EXC_SYSTICK)), 0) << "no longer pending, and no preemption by itself";
    // Stopped, the counter keeps its value.
    s.write(0x010, 4, 115);
    s.read(0x018, 500, v);
    EXPECT_EQ(v, 5u);
    EXPECT_NE(s.write(0x010, 1, 500), nullptr) << "the reference clock has no model";
}

// IRQ1 and IRQ2 are pending and enabled throughout the first checks, and each later write changes
// one thing that decides between them: priority, enable, then pending.
TEST(FwemuSystemControl, IrqsAreTakenByPriorityThenNumber) {
    SystemControl s;
    s.write(0x100, 0x7, 0);  // ISER
    s.pendIrqs(0x6);
    EXPECT_EQ(s.takeable(THREAD), EXC_IRQ0 + 1);
    // Each IRQ has one byte of this register and its top two bits are the priority. 0xC0 in byte 1
    // gives IRQ1 priority 3, behind IRQ2 at 0.
    s.write(0x400, 0x0000C000, 0);  // IRQ1 to the lowest priority
    EXPECT_EQ(s.takeable(THREAD), EXC_IRQ0 + 2);
    s.write(0x180, 0x4, 0);  // ICER
    EXPECT_EQ(s.takeable(THREAD), EXC_IRQ0 + 1);
    // IRQ2 is still pending here but disabled, so with IRQ1's pending bit cleared nothing is left
    // to take.
    s.write(0x280, 0x2, 0);  // ICPR
    EXPECT_EQ(s.takeable(THREAD), 0);
}

// The argument of takeable() is the priority now running, and an exception is returned only if its
// own number is strictly lower.
TEST(FwemuSystemControl, OnlyAHigherPriorityPreempts) {
    SystemControl s;
    s.write(0x100, 0x3, 0);         // ISER: IRQ0, IRQ1
    s.write(0x400, 0x0000C040, 0);  // IRQ0 priority 1, IRQ1 priority 3
    s.pendIrqs(0x2);
    ASSERT_EQ(s.takeable(THREAD), EXC_IRQ0 + 1);
    s.activate(EXC_IRQ0 + 1);
    EXPECT_TRUE(s.isActive(EXC_IRQ0 + 1));
    // Pends IRQ1 again while its handler is active. At its own priority it cannot be taken, so the
    // answer has to be IRQ0.
    s.pendIrqs(0x3);
    EXPECT_EQ(s.takeable(s.priority(EXC_IRQ0 + 1)), EXC_IRQ0) << "priority 1 preempts a handler at 3";
    EXPECT_EQ(s.takeable(1), 0) << "the same priority does not";
    EXPECT_EQ(s.takeable(0), 0) << "nor below PRIMASK's 0";
    s.deactivate(EXC_IRQ0 + 1, 0);
    EXPECT_FALSE(s.isActive(EXC_IRQ0 + 1));
}

TEST(FwemuSystemControl, PendSvIsPendedThroughIcsrAndGoesBeforeSysTick) {
    SystemControl s;
    uint32_t v = 0;
    s.write(0xD04, 1u << 26, 0);  // ICSR PENDSTSET
    s.write(0xD04, 1u << 28, 0);  // PENDSVSET
    s.read(0xD04, 0, v);
    // 5 is binary 101, so the mask covers bits 26 and 28, the pending bits of SysTick and PendSV.
    EXPECT_EQ(v & (5u << 26), 5u << 26) << "both shown pending";
    EXPECT_EQ(s.takeable(THREAD), EXC_PENDSV) << "same priority: the lower number first";
    // PendSV's priority is in byte 2 and becomes 3. SysTick's byte 3 is written as 0, so SysTick
    // now goes first.
    s.write(0xD20, 0x00C00000, 0);  // SHPR3: PendSV to the lowest priority
    EXPECT_EQ(s.takeable(THREAD), EXC_SYSTICK);
    // Entering the exception clears its pending bit, and leaving it does not set it again, so
    // PendSV is next.
    s.activate(EXC_SYSTICK);
    s.deactivate(EXC_SYSTICK, 0);
    EXPECT_EQ(s.takeable(THREAD), EXC_PENDSV);
    s.write(0xD04, 1u << 27, 0);  // PENDSVCLR
    EXPECT_EQ(s.takeable(THREAD), 0);
    s.write(0xD04, 1u << 28, 0);
    s.activate(EXC_PENDSV);
    EXPECT_EQ(s.takeable(THREAD), 0) << "entered, no longer pending";
    s.deactivate(EXC_PENDSV, 0);
    EXPECT_EQ(s.takeable(THREAD), 0);
    EXPECT_NE(s.write(0xD04, 1u << 31, 0), nullptr) << "NMI has no model";
}

// SCR: SEVONPEND is kept (an exception newly pending is then WFE's event,
// once); sleep on exit and deep sleep have no model and are refused.
TEST(FwemuSystemControl, SevOnPendSignalsNewlyPendingExceptionsOnce) {
    SystemControl s;
    s.pendIrqs(1);
    EXPECT_FALSE(s.takeEvent()) << "SEVONPEND clear";
    EXPECT_EQ(s.write(0xD10, 1u << 4, 0), nullptr);
    s.pendIrqs(1);
    EXPECT_FALSE(s.takeEvent()) << "already pending: not newly";
    s.pendIrqs(2);  // not enabled: an event all the same
    EXPECT_TRUE(s.takeEvent());
    EXPECT_FALSE(s.takeEvent()) << "taken once";
    s.write(0xD04, 1u << 28, 0);  // PENDSVSET
    EXPECT_TRUE(s.takeEvent());
    EXPECT_NE(s.write(0xD10, 1u << 1, 0), nullptr) << "sleep on exit";
    EXPECT_NE(s.write(0xD10, 1u << 2, 0), nullptr) << "deep sleep";
    uint32_t v = 0;
    s.read(0xD10, 0, v);
    // Both refused values had bit 4 clear, so finding it still set shows that a refused write
    // leaves the register as it was.
    EXPECT_EQ(v, 1u << 4);
}

// The upper half of the word must hold the key 0x05FA for the request in bit 2 to count. Without
// it the write has no effect on the request.
TEST(FwemuSystemControl, ResetNeedsTheKey) {
    SystemControl s;
    s.write(0xD0C, 0x00000004, 0);
    EXPECT_FALSE(s.resetRequested());
    s.write(0xD0C, 0x05FA0004, 0);
    EXPECT_TRUE(s.resetRequested());
}

// SYSCON's clock and power registers and the flash's access time.
constexpr uint32_t FLASHCFG = 0x4003C010, SYSPLLCTRL = 0x40048008, SYSPLLSTAT = 0x4004800C,
                   MAINCLKSEL = 0x40048070, MAINCLKUEN = 0x40048074, PDRUNCFG = 0x40048238;
// The two values differ in bit 7 alone, which is set while the PLL is powered down.
constexpr uint32_t PLL_DOWN = 0x0000EDF0, PLL_UP = 0x0000ED70;  // PDRUNCFG in its documented form
constexpr uint64_t LOCK_CYCLES = 1200;  // 100 us of the 12 MHz internal oscillator

struct Step {
    uint32_t address, value;
    uint64_t at;
};

class FwemuClocks : public ::testing::Test {
protected:
    // Hands the refusal back instead of asserting, since some tests want one. run() is for steps
    // that must all be accepted.
    const char* w(uint32_t a, uint32_t v, uint64_t now) { return chip.write(a, v, now); }
    void run(const std::vector<Step>& steps) {
        for (const Step& s : steps)
            ASSERT_EQ(w(s.address, s.value, s.at), nullptr) << std::hex << s.address << " " << s.value;
    }
    uint32_t r(uint32_t a, uint64_t now) {
        uint32_t v = 0;
        EXPECT_EQ(chip.read(a, now, v), nullptr) << std::hex << a;
        return v;
    }
    Panel panel;
    Chip chip{panel, [](uint8_t) {}};
};

TEST_F(FwemuClocks, PdruncfgTakesOnlyItsDocumentedForm) {
    const struct {
        uint32_t value;
        bool accepted;
    } cases[] = {
        {PLL_DOWN, true},       // the reset value
        {PLL_UP, true},         // the PLL powered
        {0x000025F0, false},    // bits 11, 14, 15 as 0: what a read-modify-write of zeros gives
        {0x0000EFF0, false},    // bit 9 set
        {0x0000FDF0, false},    // bit 12 set
        {0x0001EDF0, false},    // a bit above 15
    };
    for (const auto& c : cases) {
        // Each case starts from the reset value, so a value accepted before it has no say in
        // whether this one is.
        chip.reset(0);
        const char* why = w(PDRUNCFG, c.value, 0);
        EXPECT_EQ(why == nullptr, c.accepted) << std::hex << c.value << ": " << (why ? why : "");
        char value[16];
        snprintf(value, sizeof value, "0x%08x", c.value);
        if (why) {
            EXPECT_NE(std::string(why).find(value), std::string::npos) << "names the value: " << why;
        }
    }
}

TEST_F(FwemuClocks, ReservedBitsReadAsAtResetOrAsZero) {
    EXPECT_EQ(r(PDRUNCFG, 0), PLL_DOWN);
    run({{PDRUNCFG, PLL_UP, 0}});
    EXPECT_EQ(r(PDRUNCFG, 0), PLL_UP);
    chip.syscon.options.reservedBitsReadZero = true;
    // The mask 0x25FF drops bits 11, 14 and 15, so 0xED70 reads as 0x2570. Firmware that writes
    // such a value back after changing a bit meets the refusal tested above.
    EXPECT_EQ(r(PDRUNCFG, 0), PLL_UP & 0x25FFu);
    chip.reset(0);
    EXPECT_TRUE(chip.syscon.options.reservedBitsReadZero) << "options outlast a reset";
    EXPECT_EQ(r(PDRUNCFG, 0), PLL_DOWN & 0x25FFu);
}

// The low five bits of SYSPLLCTRL are M - 1 and the next two choose P as 1, 2, 4 or 8. The output
// is 12 MHz x M and the oscillator runs at twice P times that. 0x23 gives M = 4, P = 2, 48 MHz out
// and 192 MHz inside. Of the oscillator speeds here 192 and 288 MHz lock, and 96 and 384 do not.
TEST_F(FwemuClocks, ThePllLocksOnlyWhenSetUpWhilePoweredDown) {
    const struct {
        const char* name;
        std::vector<Step> steps;  // the last one powers it up at cycle 1000
        bool neverLocks;          // the option
        bool locks;
    } cases[] = {
        {"set to 48 MHz while down", {{SYSPLLCTRL, 0x23, 0}, {PDRUNCFG, PLL_UP, 1000}}, false, true},
        {"never set: the reset value is out of range", {{PDRUNCFG, PLL_UP, 1000}}, false, false},
        {"set while running",
         {{PDRUNCFG, PLL_UP, 0}, {SYSPLLCTRL, 0x23, 500}, {PDRUNCFG, PLL_UP, 1000}}, false, false},
        {"set while running, then down, set again, up",
         {{PDRUNCFG, PLL_UP, 0}, {SYSPLLCTRL, 0x23, 100}, {PDRUNCFG, PLL_DOWN, 200}, {SYSPLLCTRL, 0x23, 300},
          {PDRUNCFG, PLL_UP, 1000}},
         false, true},
        {"oscillator at 96 MHz (P = 1)", {{SYSPLLCTRL, 0x03, 0}, {PDRUNCFG, PLL_UP, 1000}}, false, false},
        {"oscillator at 384 MHz (P = 4)", {{SYSPLLCTRL, 0x43, 0}, {PDRUNCFG, PLL_UP, 1000}}, false, false},
        {"oscillator at 288 MHz (M = 6, P = 2)", {{SYSPLLCTRL, 0x25, 0}, {PDRUNCFG, PLL_UP, 1000}}, false, true},
        {"a board whose PLL never locks", {{SYSPLLCTRL, 0x23, 0}, {PDRUNCFG, PLL_UP, 1000}}, true, false},
    };
    for (const auto& c : cases) {
        chip.reset(0);
        // Written for each case, false included, because the options outlast the reset above and
        // one case's setting would carry into the next.
        chip.syscon.options.pllNeverLocks = c.neverLocks;
        run(c.steps);
        // The lock time counts from the power-up at cycle 1000, so the last unlocked cycle is 2199
        // and the first locked one 2200. The far later read shows that a PLL set up wrongly does
        // not lock by waiting.
        EXPECT_EQ(r(SYSPLLSTAT, 1000 + LOCK_CYCLES - 1), 0u) << c.name << ": not before its lock time";
        EXPECT_EQ(r(SYSPLLSTAT, 1000 + LOCK_CYCLES), c.locks ? 1u : 0u) << c.name;
        EXPECT_EQ(r(SYSPLLSTAT, 1000000000), c.locks ? 1u : 0u) << c.name;
    }
}

// MAINCLKSEL only holds the choice, and the 0 to 1 step of MAINCLKUEN puts it in force. As the
// update register holds 1 after reset, a 0 has to be written first. FLASHCFG stays at its reset
// value, which 48 MHz accepts.
TEST_F(FwemuClocks, TheMainClockMovesOnlyOnItsUpdateToggle) {
    const uint64_t locked = 1000 + LOCK_CYCLES;
    run({{SYSPLLCTRL, 0x23, 0}, {PDRUNCFG, PLL_UP, 1000}, {MAINCLKSEL, 3, locked}});
    EXPECT_EQ(chip.syscon.coreHz(), 12000000u) << "MAINCLKSEL alone";
    run({{MAINCLKUEN, 1, locked}});
    EXPECT_EQ(chip.syscon.coreHz(), 12000000u) << "UEN written 1 while it holds 1";
    run({{MAINCLKUEN, 0, locked}});
    EXPECT_EQ(chip.syscon.coreHz(), 12000000u) << "UEN 1 -> 0";
    run({{MAINCLKUEN, 1, locked}});
    EXPECT_EQ(chip.syscon.coreHz(), 48000000u) << "UEN 0 -> 1";
    run({{MAINCLKSEL, 0, locked}, {MAINCLKUEN, 0, locked}, {MAINCLKUEN, 1, locked}});
    EXPECT_EQ(chip.syscon.coreHz(), 12000000u) << "back to the internal oscillator";
}

// The steps in before must all be accepted, so that the refusal can come from the last write
// alone. says is a part of the message, and the whole need not match.
TEST_F(FwemuClocks, WhatTheChipWouldGetWrongIsRefused) {
    const uint64_t locked = 1000 + LOCK_CYCLES;
    const std::vector<Step> pllReady = {{SYSPLLCTRL, 0x23, 0}, {PDRUNCFG, PLL_UP, 1000}};
    std::vector<Step> onPll = pllReady;
    // Leaves the chip running at 48 MHz from the locked PLL, the starting point of the cases that
    // then change something the running clock depends on.
    onPll.insert(onPll.end(), {{MAINCLKSEL, 3, locked}, {MAINCLKUEN, 0, locked}, {MAINCLKUEN, 1, locked}});
    const struct {
        const char* name;
        std::vector<Step> before;
        Step refused;
        const char* says;
    } cases[] = {
        {"switch to the PLL before its lock time",
         {{SYSPLLCTRL, 0x23, 0}, {PDRUNCFG, PLL_UP, 1000}, {MAINCLKSEL, 3, 1100}, {MAINCLKUEN, 0, 1100}},
         {MAINCLKUEN, 1, 1100}, "main clock switched to the system PLL before it locked"},
        {"switch to a PLL that never locks",
         {{SYSPLLCTRL, 0x03, 0}, {PDRUNCFG, PLL_UP, 1000}, {MAINCLKSEL, 3, locked}, {MAINCLKUEN, 0, locked}},
         {MAINCLKUEN, 1, locked}, "before it locked"},
        {"48 MHz with 2 flash clocks",
         {{FLASHCFG, 1, 0}, {SYSPLLCTRL, 0x23, 0}, {PDRUNCFG, PLL_UP, 1000}, {MAINCLKSEL, 3, locked},
          {MAINCLKUEN, 0, locked}},
         {MAINCLKUEN, 1, locked},
         "the chip would read flash wrongly at this clock: 48 MHz with 2 flash clocks (FLASHCFG), 3 needed"},
        {"flash clocks lowered at 48 MHz", onPll, {FLASHCFG, 0, locked},
         "the chip would read flash wrongly at this clock: 48 MHz with 1 flash clocks"},
        {"the PLL powered down while it drives the main clock", onPll, {PDRUNCFG, PLL_DOWN, locked},
         "powers down the system PLL while it drives the main clock"},
        {"its setting changed while it drives the main clock", onPll, {SYSPLLCTRL, 0x24, locked},
         "while the system PLL drives the main clock"},
        {"72 MHz", {{SYSPLLCTRL, 0x25, 0}, {PDRUNCFG, PLL_UP, 1000}, {MAINCLKSEL, 3, locked}, {MAINCLKUEN, 0, locked}},
         {MAINCLKUEN, 1, locked}, "above the chip's 50 MHz"},
        {"the internal oscillator powered down", {}, {PDRUNCFG, PLL_DOWN | 0x2, 0}, "internal oscillator"},
        {"the flash powered down", {}, {PDRUNCFG, PLL_DOWN | 0x4, 0}, "powers down the flash"},
        {"the watchdog oscillator as main clock", {{MAINCLKSEL, 2, 0}, {MAINCLKUEN, 0, 0}}, {MAINCLKUEN, 1, 0},
         "has no model"},
        {"a reserved flash access time", {}, {FLASHCFG, 3, 0}, "reserved"},
    };
    for (const auto& c : cases) {
        chip.reset(0);
        run(c.before);
        const char* why = w(c.refused.address, c.refused.value, c.refused.at);
        ASSERT_NE(why, nullptr) << c.name;
        EXPECT_NE(std::string(why).find(c.says), std::string::npos) << c.name << ": " << why;
    }
}


// The debugger's reads: what the firmware's read would return at that
// cycle, with nothing changed, in every block; refused where the read has
// an effect on the chip, or is not of a whole aligned word.
class FwemuPeek : public ::testing::Test {
protected:
    static constexpr uint32_t SYST_CSR = 0xE000E010, SYST_CVR = 0xE000E018, USART = 0x40008000,
                              USART_LCR = USART + 0x0C;
    void SetUp() override {
        // The order matters in two places. SysTick's reload and current value are written before
        // it is enabled at cycle 100, and the divisor byte is written between setting and clearing
        // DLAB, as offset 0 is another register otherwise.
        const Step setup[] = {
            {0x40048080, 0x0001105F, 0},  // SYSAHBCLKCTRL
            {0x40048178, 5, 0},           // PINTSEL0
            {0x40044000, 0x89, 0},        // IOCON PIO0_0
            {DIR0, CD, 0},
            {SET0, CD, 0},
            {0xA0004004, 0x3, 0},  // PINT IENR
            {0xE000E014, 999, 0},  // SysTick RVR
            {0xE000E018, 0, 0},    // CVR
            {SYST_CSR, 7, 100},
            {0xE000E100, 0x3, 0},      // NVIC ISER
            {0xE000E400, 0x40, 0},     // IPR0
            {0xE000ED08, 0x100, 0},    // VTOR
            {FLASHCFG, 1, 0},
            {0x40024008, 1000, 0},     // RTC COUNT
            {USART_LCR, 0x83, 0},      // DLAB set: offset 0 is DLL
            {USART, 26, 0},
            {USART_LCR, 0x03, 0},
        };
        for (const Step& s : setup)
            ASSERT_EQ(chip.write(s.address, s.value, s.at), nullptr) << std::hex << s.address;
        // Turned on after the set-up, so the log starts empty and an entry found after a peek can
        // only be the peek's.
        chip.logAccesses = true;
    }
    Panel panel;
    Chip chip{panel, [](uint8_t) {}};
};

TEST_F(FwemuPeek, ReadsWhatTheFirmwareWouldWithoutItsEffects) {
    constexpr uint64_t NOW = 600;
    // Most rows are read at cycle 600. SysTick, enabled at 100 with a reload of 999, reaches 0 at
    // 1100 and so shows 500 there. The RTC row gives its own time, three seconds of cycles on, to
    // see the count go from 1000 to 1003.
    const struct {
        uint32_t address, value;
        uint64_t at = NOW;
    } cases[] = {
        {0x40048000, 0x2},         // SYSMEMREMAP at its reset value
        {0x40048080, 0x0001105F},
        {0x40048178, 5},
        {0x4004800C, 0},           // SYSPLLSTAT: the PLL is down
        {0x40044000, 0x89},
        {0x40044004, 0x90},
        {DIR0, CD},
        {0xA0002100, CD},          // PIN0
        {0xA0004004, 0x3},
        {0xE000E014, 999},
        {SYST_CVR, 500},           // enabled at 100: 0 at 1100
        {0xE000E100, 0x3},
        {0xE000E400, 0x40},
        {0xE000ED00, 0x410CC601},  // CPUID
        {0xE000ED08, 0x100},
        {FLASHCFG, 1},
        {0x40024008, 1003, 3 * chip::CPU_HZ + 600},  // RTC COUNT, three seconds on
        {USART_LCR, 0x03},
        {USART + 0x28, 0x10},      // FDR
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a peek that succeeds without storing a result is
        // noticed, even where the register reads 0.
        uint32_t peeked = 0xDEADBEEF, read = 0;
        EXPECT_EQ(chip.peek(c.address, c.at, peeked), nullptr) << std::hex << c.address;
        EXPECT_EQ(peeked, c.value) << std::hex << c.address;
        EXPECT_TRUE(chip.accessLog.empty()) << std::hex << c.address << ": a peek is no access";
        ASSERT_EQ(chip.read(c.address, c.at, read), nullptr) << std::hex << c.address;
        EXPECT_EQ(read, peeked) << std::hex << c.address;
        // The firmware's read is logged, so the log is emptied again before the next row's check.
        chip.accessLog.clear();
    }
}

TEST_F(FwemuPeek, CountflagStaysSetForTheFirmware) {
    // Sets COUNTFLAG, bit 16, which shows as 0x10007 with the three control bits. The loop peeks
    // twice because a peek that cleared the flag would show it only in the next one.
    chip.scs.reachZero();
    uint32_t v = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(chip.peek(SYST_CSR, 2000, v), nullptr);
        EXPECT_EQ(v, 0x10007u) << "peek " << i;
    }
    chip.read(SYST_CSR, 2000, v);
    EXPECT_EQ(v, 0x10007u) << "the firmware still sees COUNTFLAG";
    chip.read(SYST_CSR, 2000, v);
    EXPECT_EQ(v, 0x7u);
}

// The set-up ended with DLAB clear, so offset 0 of the USART is the receive register, whose read
// takes a byte out. The same address is refused or allowed according to that bit, as the end of
// the test shows.
TEST_F(FwemuPeek, RefusesReadsWithAnEffectAndPartsOfWords) {
    const struct {
        uint32_t address;
        const char* why;  // a word of the reason
    } cases[] = {
        {USART, "RBR"},
        {USART + 0x08, "IIR"},
        {USART + 0x14, "LSR"},
        {0x40048002, "aligned"},
        {0xE000E011, "aligned"},
        {0x4004807C, "no model"},  // no SYSCON register there
        {0xA0002280, "write-only"},  // GPIO CLR0
        {0xA0004008, "write-only"},  // PINT SIENR
        {0x50000000, "no peripheral"},
    };
    for (const auto& c : cases) {
        uint32_t v = 0x1234;
        const char* why = chip.peek(c.address, 0, v);
        ASSERT_NE(why, nullptr) << std::hex << c.address;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << std::hex << c.address << ": " << why;
    }
    // With DLAB set, offset 0 is the divisor latch, which reads freely.
    ASSERT_EQ(chip.write(USART_LCR, 0x83, 0), nullptr);
    uint32_t v = 0;
    EXPECT_EQ(chip.peek(USART, 0, v), nullptr);
    EXPECT_EQ(v, 26u);
}

}  // namespace
