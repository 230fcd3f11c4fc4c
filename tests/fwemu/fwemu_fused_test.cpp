// The runs of instructions the core does in one step (the scene's pixel and
// the LCD bus write) against the same code one instruction at a time: with
// the instruction trace on, the core checks every boundary and never takes
// a run in one step. Each case runs the same image both ways and compares
// every pass's cycles, instruction count, registers, fault line, bus writes,
// panel and strobe figures, with SysTick interrupts falling due at every
// point inside the runs, runs whose load or store goes elsewhere than the
// run expects, a strobe fault in the middle of one, code rewritten inside
// one and a breakpoint inside one. The chains of pixels (the scene's row as
// one loop) are compared the same way further down.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/emulator.h"
#include "panel/panel.h"
#include "panel/state_stream.h"
#include "tests/fwemu/thumb_board.h"

namespace {

using namespace thumb;

constexpr uint16_t lsrs(int rd, int rm, int imm) { return static_cast<uint16_t>(0x0800 | imm << 6 | rm << 3 | rd); }
constexpr uint16_t addsReg(int rd, int rn, int rm) { return static_cast<uint16_t>(0x1800 | rm << 6 | rn << 3 | rd); }
constexpr uint16_t ldrhReg(int rt, int rn, int rm) { return static_cast<uint16_t>(0x5A00 | rm << 6 | rn << 3 | rt); }
constexpr uint16_t addHi(int rdn, int rm) {
    return static_cast<uint16_t>(0x4400 | (rdn >> 3) << 7 | rm << 3 | (rdn & 7));
}
constexpr uint16_t movHi(int rd, int rm) { return static_cast<uint16_t>(0x4600 | (rd >> 3) << 7 | rm << 3 | (rd & 7)); }
constexpr uint16_t eors(int rdn, int rm) { return static_cast<uint16_t>(0x4040 | rm << 3 | rdn); }

constexpr uint32_t GPIO_DIR0 = 0xA0002000;
constexpr uint32_t GPIO_MPIN2 = 0xA0002188, GPIO_CLR0 = 0xA0002280;
constexpr uint32_t TICKS = 0x10007000;  // the handler counts its runs here

// The pixel: r5 from r3's and r2's top bytes, read from [r1 + r5], the
// steps r8 and r9 added; r7 the scratch register.
void pixel(Code& c) {
    c << lsrs(5, 3, 24) << lsls(5, 5, 9) << lsrs(7, 2, 24) << lsls(7, 7, 1) << addsReg(5, 5, 7) << ldrhReg(5, 1, 5)
      << addHi(2, 8) << addHi(3, 9);
}
constexpr uint32_t LOAD_IN_PIXEL = 10;  // the load's offset in it

// A bus write: r0 on the data lines (r4 the masked pins), WR low (r6 the
// CLR register of port 0, so r6 + 4 is port 1's; r7 WR's bit), the shift of the next word, WR high
// (r4 + 124: port 1's SET).
void busWrite(Code& c) { c << str(0, 4, 0) << str(7, 6, 4) << lsls(0, 0, 1) << str(7, 4, 124); }
// The same with an LDM between the WR stores: r0 and r5 loaded from RAM at
// r5 (two accesses, in whose cycles a tick abandons the LDM).
void busWriteWithLoads(Code& c) { c << str(0, 4, 0) << str(7, 6, 4) << ldm(5, 1 << 0 | 1 << 5) << str(7, 4, 124); }
constexpr uint32_t WORDS = 0x10006000;  // what that LDM loads
// The bus write at a run's first store: WR high (low since the write
// before), the data, the shift, WR low.
void busWriteAtFirst(Code& c) { c << str(7, 4, 124) << str(0, 4, 0) << lsls(0, 0, 1) << str(7, 6, 4); }
// At its second: WR low, WR high, the shift, the data (a pulse of one
// cycle, which the run counts under a warning check).
void busWriteAtSecond(Code& c) { c << str(7, 6, 4) << str(7, 4, 124) << lsls(0, 0, 1) << str(0, 4, 0); }

// Literal words after the code, each loaded by ldrLiteral from its index.
struct Pool {
    Code& c;
    uint32_t at;
    std::vector<uint32_t> words;
    int add(uint32_t w) {
        words.push_back(w);
        return static_cast<int>(words.size()) - 1;
    }
    uint32_t address(int i) const { return at + 4 * static_cast<uint32_t>(i); }
};

struct Case {
    const char* what;
    uint32_t reload;      // SysTick's reload (0: no tick)
    uint32_t picture;     // r1: where the pixels are read (flash, RAM or elsewhere)
    bool strobeFault;     // the data lines stored while WR is low, in a run
    bool rewrite;         // a store changes the run's sixth instruction between passes
    bool faults;          // the firmware faults (both ways, with the same line)
    bool inRam = false;   // the code runs from RAM (its runs across 64-byte lines)
    bool loads = false;   // the bus writes' middle instruction an LDM from RAM
    int writeAt = 0;       // 1, 2: the bus writes as busWriteAtFirst, busWriteAtSecond make them
    uint32_t wrLow = 0;    // a strobe rule of this WR low time (the WR high store faults)
};

// The pass: SysTick started (when `reload`), the bus lines made outputs,
// then eight rounds of two pixels and two bus writes (r10 counts them);
// `loop` is where the rounds begin, with the first pixel.
Code program(const Case& k, uint32_t& loop) {
    Code c{k.inRam ? RAM_CODE + 0x26 : PASS};
    const uint32_t literals = (c.base + 0x180) & ~3u;
    std::vector<std::pair<int, uint32_t>> loads = {
        {0, SYST_CSR}, {1, k.reload}, {2, TICKS}, {3, GPIO_DIR0}, {4, GPIO_MPIN2}, {5, GPIO_CLR0}, {6, 1u << 12},
        {7, 0xFFFFu << 3}, {8, k.picture}, {9, 0x01230000}, {10, 0x00450000}, {11, 0x00770000}, {12, 0x00010000}, {13, WORDS},
    };
    auto lit = [&](int rt, int i) { c.ldrLiteral(rt, literals + 4 * static_cast<uint32_t>(i)); };
    if (k.reload) {
        lit(0, 0);
        lit(1, 1);
        c << str(1, 0, 4) << movs(1, 0) << str(1, 0, 8) << movs(1, 7) << str(1, 0, 0);
    }
    // Directions: CD (port 0 bit 2), WR (port 1 bit 12), D0-D15 (port 2 bits 3-18).
    lit(0, 3);
    c << movs(1, 4) << str(1, 0, 0);
    lit(1, 6);
    c << str(1, 0, 4);
    lit(1, 7);
    c << str(1, 0, 8);
    // CD high (port 0 SET is DIR + 0x200), WR high.
    c << movs(1, 4);
    lit(2, 4);  // r2 = MPIN2; SET0 = MPIN2 + 0x78
    c << str(1, 2, 0x78);
    lit(7, 6);
    c << str(7, 2, 0x7C);
    lit(4, 4);
    lit(6, 5);
    lit(1, 8);
    lit(2, 9);
    lit(3, 10);
    lit(0, 11);
    c << movHi(8, 0);
    lit(0, 12);
    c << movHi(9, 0) << movs(0, 8) << movHi(10, 0) << movs(0, 0x55);
    // From RAM the first pixel ends in the next 64-byte line, after its load.
    while (k.inRam && (c.here() & 63) != 52)
        c << NOP;
    loop = c.here();
    pixel(c);
    c << eors(0, 5);
    lit(7, 6);  // WR's bit again
    if (k.loads)
        lit(5, 13);
    (k.loads             ? busWriteWithLoads
     : k.writeAt == 1 ? busWriteAtFirst
     : k.writeAt == 2 ? busWriteAtSecond
                      : busWrite)(c);
    pixel(c);
    lit(7, 6);
    if (k.loads)
        lit(5, 13);
    if (k.strobeFault)
        c << str(7, 6, 4) << str(7, 4, 0) << lsls(0, 0, 1) << str(7, 4, 124);  // data while WR is low
    else
        (k.loads             ? busWriteWithLoads
     : k.writeAt == 1 ? busWriteAtFirst
     : k.writeAt == 2 ? busWriteAtSecond
                      : busWrite)(c);
    c << movHi(5, 10) << subs(5, 1) << movHi(10, 5);
    c.branch(NE, loop);
    if (k.inRam)
        c << bx(14);
    else
        c.branch(AL, PASS);
    while (c.here() < literals)
        c << NOP;
    for (const auto& [i, w] : loads) {
        (void)i;
        c.word(w);
    }
    return c;
}

// The SysTick handler counts its runs in RAM.
Code counter() {
    Code h{HANDLER};
    h.ldrLiteral(0, HANDLER + 12);
    h << ldr(1, 0, 0) << adds(1, 1) << str(1, 0, 0) << bx(14);
    h.align4();
    while (h.here() < HANDLER + 12)
        h << NOP;
    h.word(TICKS);
    return h;
}

struct Seen {
    std::string fault;
    uint64_t cycles = 0, instructions = 0, busWrites = 0;
    std::vector<uint32_t> registers;
    uint32_t ticks = 0;
    uint64_t narrowestLow = 0, narrowestHigh = 0;
    std::vector<uint16_t> pixels;
    std::vector<uint8_t> state;
    // The ports and the board's bus lines with their edges' times, the
    // narrowest figures' places, the rule's breaks under warn and the
    // address of the instruction that stored last.
    std::vector<uint8_t> gpio;
    uint32_t lowPc = 0, highPc = 0, periodPc = 0, storedBy = 0;
    uint64_t period = 0, breaks = 0, firstBreakCycle = 0;
    uint32_t firstBreakPc = 0;
    std::string firstBreak;
};

bool operator==(const Seen& a, const Seen& b) {
    return a.fault == b.fault && a.cycles == b.cycles && a.instructions == b.instructions &&
           a.busWrites == b.busWrites && a.registers == b.registers && a.ticks == b.ticks &&
           a.narrowestLow == b.narrowestLow && a.narrowestHigh == b.narrowestHigh && a.pixels == b.pixels &&
           a.state == b.state && a.gpio == b.gpio && a.lowPc == b.lowPc && a.highPc == b.highPc &&
           a.periodPc == b.periodPc && a.storedBy == b.storedBy && a.period == b.period && a.breaks == b.breaks &&
           a.firstBreakCycle == b.firstBreakCycle && a.firstBreakPc == b.firstBreakPc && a.firstBreak == b.firstBreak;
}

std::ostream& operator<<(std::ostream& o, const Seen& s) {
    o << "cycles " << s.cycles << ", instructions " << s.instructions << ", bus writes " << s.busWrites << ", ticks "
      << s.ticks << ", fault '" << s.fault << "', pc " << std::hex << (s.registers.empty() ? 0 : s.registers[15])
      << std::dec;
    return o;
}

// The snapshot's header (8 bytes), the core's registers and mode (16 + 9
// words and four flags: the event register, asleep, the sleep's kind, the
// Thumb bit cleared), RAM and its 64-byte lines marked as code.
constexpr size_t SNAPSHOT_TO_CODE_LINES = 8 + 4 * (16 + 9) + 4 + fwemu::chip::RAM_SIZE + fwemu::chip::RAM_SIZE / 64;

Seen look(Board& b, const std::string& fault) {
    Seen s;
    Emulator& e = b.emulator();
    s.fault = fault;
    s.cycles = e.cycles();
    s.instructions = e.instructions();
    s.busWrites = b.panel().writes();
    for (int r = 0; r < Emulator::CORE_REGISTERS; ++r)
        s.registers.push_back(e.coreRegister(r));
    uint8_t t[4];
    EXPECT_TRUE(e.debugRead(TICKS, t, 4));
    memcpy(&s.ticks, t, 4);
    s.narrowestLow = b.chip().gpio.narrowest().low.cycles;
    s.narrowestHigh = b.chip().gpio.narrowest().high.cycles;
    s.pixels.assign(b.panel().pixels(), b.panel().pixels() + Panel::PIXELS);
    const auto figures = b.chip().gpio.narrowest();
    s.lowPc = figures.low.pc;
    s.highPc = figures.high.pc;
    s.period = figures.period.cycles;
    s.periodPc = figures.period.pc;
    const auto& breaks = b.chip().gpio.ruleBreaks();
    s.breaks = breaks.pulses;
    s.firstBreakPc = breaks.firstPc;
    s.firstBreakCycle = breaks.firstCycle;
    s.firstBreak = breaks.first;
    s.storedBy = b.chip().instructionAddress;
    StateWriter w(s.gpio);
    b.chip().gpio.saveState(w);
    // The snapshot as far as the lines of RAM marked as code: the core, RAM
    // and those lines (the debugger's place further on differs between a
    // traced run and an untraced one whatever the core does).
    e.saveState(s.state);
    s.state.resize(std::min(s.state.size(), SNAPSHOT_TO_CODE_LINES));
    return s;
}

// The passes of `k` run on two boards, one with the trace on.
void compare(const Case& k, int passes) {
    uint32_t loop = 0;
    const Code code = program(k, loop);
    Code caller{PASS};
    caller.call(RAM_CODE + 0x27, POOL);
    caller.branch(AL, PASS);
    const Code& pass = k.inRam ? caller : code;
    const Code* ram = k.inRam ? &code : nullptr;
    const Code handler = counter();
    Board fast(pass, &handler, ram), exact(pass, &handler, ram);
    std::vector<Emulator::TracedInstruction> trace;
    exact.emulator().setInstructionTrace(&trace);
    for (int p = 0; p < passes; ++p) {
        if (k.rewrite && p == 2) {
            // The first pixel's load becomes LDRH r5, [r1, r7]: the run is
            // made again from the code as it now is.
            const uint16_t changed = ldrhReg(5, 1, 7);
            for (Board* b : {&fast, &exact})
                ASSERT_TRUE(b->emulator().debugWrite(loop + LOAD_IN_PIXEL, reinterpret_cast<const uint8_t*>(&changed), 2));
        }
        std::string fastFault, exactFault;
        const bool fastOk = fast.emulator().runPass(fastFault);
        const bool exactOk = exact.emulator().runPass(exactFault);
        trace.clear();
        ASSERT_EQ(fastOk, exactOk) << k.what << ", pass " << p;
        EXPECT_EQ(fastOk, !k.faults) << k.what << ", pass " << p << ": " << fastFault;
        const Seen a = look(fast, fastFault), b = look(exact, exactFault);
        ASSERT_EQ(a, b) << k.what << ", pass " << p;
        if (!fastOk) {
            if (k.inRam && p == 0) {
                // The first pixel faulted at its load on its first run: the
                // line its last two instructions lie in held no code run yet,
                // and the snapshot says so (a run made ahead marks nothing).
                const size_t line = (loop + 14 - fwemu::chip::RAM_BASE) / 64;
                EXPECT_EQ(a.state[SNAPSHOT_TO_CODE_LINES - fwemu::chip::RAM_SIZE / 64 + line], 0) << k.what;
            }
            return;
        }
    }
}

TEST(FwemuFusedRuns, GiveWhatTheInstructionsGiveOneAtATime) {
    const Case CASES[] = {
        {"pixels from flash, no tick", 0, 0x00000000, false, false, false},
        {"pixels from RAM", 0, 0x10000000, false, false, false},
        // The first loads read DIR0, later ones reach no register.
        {"pixels' loads from the GPIO block", 0, 0xA0001FFE, false, false, true},
        {"a pixel's load past the memories", 0, 0x20000000, false, false, true},
        {"a strobe fault inside a bus write", 0, 0x00000000, true, false, true},
        {"the pixel's code rewritten", 0, 0x00000000, false, true, false},
        {"the code in RAM", 0, 0x00000000, false, false, false, true},
        {"the code in RAM, rewritten", 0, 0x00000000, false, true, false, true},
        // The fault stops the run before the pixel's last two instructions,
        // in a line of RAM no instruction run has reached.
        {"the code in RAM, a pixel's load past the memories", 0, 0x20000000, false, false, true, true},
        {"an LDM inside the bus writes", 0, 0x00000000, false, false, false, false, true},
        {"an LDM inside the bus writes, in RAM", 0, 0x00000000, false, false, false, true, true},
    };
    for (const Case& k : CASES)
        compare(k, 4);
}

TEST(FwemuFusedRuns, TicksFallingDueInsideARunAreTakenAtTheirBoundary) {
    // Reloads from 60 to 99 cycles (the handler takes about 40 of them) put
    // the tick at every offset inside the loop's runs over the passes. With
    // an LDM inside the bus writes a tick in its accesses abandons it and
    // runs it again after the handler: the run must then go one instruction
    // at a time as well.
    for (uint32_t reload = 60; reload < 100; ++reload) {
        for (const bool inRam : {false, true}) {
            for (const bool loads : {false, true}) {
                const Case k{"ticks", reload, 0x00000000, false, false, false, inRam, loads};
                SCOPED_TRACE(reload);
                SCOPED_TRACE(loads ? "LDM inside the bus writes" : "LSLS inside the bus writes");
                compare(k, 3);
            }
        }
    }
}

// Everything the profile holds, the same on both emulators: by address,
// by call path, the total, the bus-write samples and the time line's spans.
void expectSameProfile(Emulator& fast, Emulator& exact, const std::string& where) {
    const fwemu::Profile& a = fast.profile();
    const fwemu::Profile& b = exact.profile();
    EXPECT_EQ(a.total, b.total) << where;
    int shown = 0;
    for (size_t s = 0; s < a.byAddress.size() && shown < 4; ++s) {
        if (a.byAddress[s] != b.byAddress[s] || a.runs[s] != b.runs[s] || a.taken[s] != b.taken[s] ||
            a.notTaken[s] != b.notTaken[s]) {
            ++shown;
            ADD_FAILURE() << where << ": address 0x" << std::hex << Emulator::slotAddress(s) << std::dec << ": cycles "
                          << a.byAddress[s][0] << " / " << b.byAddress[s][0] << ", instructions " << a.byAddress[s][1]
                          << " / " << b.byAddress[s][1] << ", flash reads " << a.byAddress[s][2] << " / "
                          << b.byAddress[s][2] << ", bus writes " << a.byAddress[s][3] << " / " << b.byAddress[s][3]
                          << ", runs " << a.runs[s] << " / " << b.runs[s];
        }
    }
    ASSERT_EQ(a.nodes.size(), b.nodes.size()) << where;
    for (size_t n = 0; n < a.nodes.size(); ++n) {
        const fwemu::Profile::Node &x = a.nodes[n], &y = b.nodes[n];
        EXPECT_TRUE(x.parent == y.parent && x.function == y.function && x.site == y.site && x.calls == y.calls &&
                    x.self == y.self)
            << where << ": node " << n;
    }
    std::vector<fwemu::Profile::Span> spansA, spansB;
    std::vector<fwemu::Profile::Sample> samplesA, samplesB;
    fast.takeSpans(spansA, samplesA);
    exact.takeSpans(spansB, samplesB);
    ASSERT_EQ(spansA.size(), spansB.size()) << where;
    for (size_t i = 0; i < spansA.size(); ++i)
        EXPECT_TRUE(spansA[i].node == spansB[i].node && spansA[i].start == spansB[i].start &&
                    spansA[i].end == spansB[i].end)
            << where << ": span " << i;
    ASSERT_EQ(samplesA.size(), samplesB.size()) << where;
    for (size_t i = 0; i < samplesA.size(); ++i)
        EXPECT_TRUE(samplesA[i].cycle == samplesB[i].cycle && samplesA[i].busWrites == samplesB[i].busWrites)
            << where << ": sample " << i;
}

// The passes of `k` as slices of `slice` cycles on two profiled boards, one
// with the instruction trace on (which takes every instruction one at a
// time, the profile's exact path), the other doing runs in one step and
// charging them as one. Slices end anywhere, inside runs and right after
// them; the costs count in some slices and not in others, the profile is
// read after each, and a snapshot taken at one slice's end is loaded at a
// later one's.
void compareProfiles(const Case& k, uint64_t slice, int slices) {
    uint32_t loop = 0;
    const Code code = program(k, loop);
    Code caller{PASS};
    caller.call(RAM_CODE + 0x27, POOL);
    caller.branch(AL, PASS);
    const Code& pass = k.inRam ? caller : code;
    const Code* ram = k.inRam ? &code : nullptr;
    const Code handler = counter();
    Board fast(pass, &handler, ram, true, slice), exact(pass, &handler, ram, true, slice);
    if (k.writeAt == 2)
        for (Board* b : {&fast, &exact})
            b->chip().gpio.setCheck({DEFAULT_STROBE_CYCLES, DEFAULT_STROBE_CYCLES}, fwemu::BusCheck::Warn);
    struct Dropped : fwemu::InstructionSink {
        void traced(uint64_t, uint32_t) override {}
    } dropped;
    exact.emulator().setInstructionTrace(&dropped);
    std::vector<uint8_t> snapshotFast, snapshotExact;
    for (int p = 0; p < slices; ++p) {
        const std::string where = std::string(k.what) + ", slice " + std::to_string(p);
        if (k.rewrite && p == slices / 2) {
            const uint16_t changed = ldrhReg(5, 1, 7);
            for (Board* b : {&fast, &exact})
                ASSERT_TRUE(b->emulator().debugWrite(loop + LOAD_IN_PIXEL, reinterpret_cast<const uint8_t*>(&changed), 2));
        }
        if (k.wrLow && p == 2)  // the runs are made by now, and done in one step
            for (Board* b : {&fast, &exact})
                b->chip().gpio.setCheck({k.wrLow, DEFAULT_STROBE_CYCLES}, fwemu::BusCheck::Strict);
        const bool counting = p % 5 != 1 && p % 7 != 3;
        fast.emulator().setProfiling(counting);
        exact.emulator().setProfiling(counting);
        if (p == 4) {
            fast.emulator().saveState(snapshotFast);
            exact.emulator().saveState(snapshotExact);
        }
        if (p == 9) {
            std::string error;
            ASSERT_TRUE(fast.emulator().loadState(snapshotFast.data(), snapshotFast.size(), error)) << error;
            ASSERT_TRUE(exact.emulator().loadState(snapshotExact.data(), snapshotExact.size(), error)) << error;
        }
        std::string fastFault, exactFault;
        const bool fastOk = fast.emulator().runPass(fastFault);
        const bool exactOk = exact.emulator().runPass(exactFault);
        ASSERT_EQ(fastOk, exactOk) << where;
        ASSERT_EQ(look(fast, fastFault), look(exact, exactFault)) << where;
        expectSameProfile(fast.emulator(), exact.emulator(), where);
        if (!fastOk) {
            EXPECT_TRUE(k.faults) << where << ": " << fastFault;
        }
        if (::testing::Test::HasFailure() || !fastOk)
            return;
    }
    EXPECT_FALSE(k.faults) << k.what << ": ran on without the fault";
}

TEST(FwemuFusedRuns, UnderTheProfileAreChargedAsTheInstructionsOneAtATime) {
    const Case CASES[] = {
        {"pixels from flash", 0, 0x00000000, false, false, false},
        {"pixels from RAM", 0, 0x10000000, false, false, false},
        {"pixels' loads from the GPIO block", 0, 0xA0001FFE, false, false, true},
        {"a pixel's load past the memories", 0, 0x20000000, false, false, true},
        {"a strobe fault inside a bus write", 0, 0x00000000, true, false, true},
        {"the pixel's code rewritten", 0, 0x00000000, false, true, false},
        {"the code in RAM", 0, 0x00000000, false, false, false, true},
        {"the code in RAM, rewritten", 0, 0x00000000, false, true, false, true},
        {"the code in RAM, a pixel's load past the memories", 0, 0x20000000, false, false, true, true},
        {"an LDM inside the bus writes", 0, 0x00000000, false, false, false, false, true},
        {"an LDM inside the bus writes, in RAM", 0, 0x00000000, false, false, false, true, true},
        {"ticks", 71, 0x00000000, false, false, false},
        {"ticks, pixels from RAM, code in RAM", 83, 0x10000000, false, false, false, true},
        {"ticks, an LDM inside the bus writes", 67, 0x00000000, false, false, false, false, true},
        {"the bus write at a run's first store", 0, 0x00000000, false, false, false, false, false, 1},
        {"the same, ticks, from RAM", 79, 0x10000000, false, false, false, true, false, 1},
        {"the bus write at a run's second store", 0, 0x00000000, false, false, false, false, false, 2},
        {"the same, ticks, from RAM", 89, 0x10000000, false, false, false, true, false, 2},
        // The WR high store, a run's last, breaks a rule set in the third
        // slice: the run stops there with that store noted and not yet
        // charged.
        {"a strobe fault at a run's last store", 0, 0x00000000, false, false, true, false, false, false, 5},
    };
    // Slices of a few hundred cycles, each ending at another offset in the
    // loop's runs; slices longer than the profile's sampling of the bus
    // writes, whose samples fall inside runs.
    for (const Case& k : CASES)
        for (const uint64_t slice : {97u, 211u, 389u, 5003u})
            compareProfiles(k, slice, 24);
}

TEST(FwemuFusedRuns, UnderTheProfileTicksInsideRunsAreChargedWhereTheyFall) {
    // As TicksFallingDueInsideARunAreTakenAtTheirBoundary: the tick at
    // every offset inside the runs, the profile the same both ways.
    for (uint32_t reload = 60; reload < 100; ++reload) {
        for (const bool inRam : {false, true}) {
            for (const bool loads : {false, true}) {
                const Case k{"ticks", reload, inRam ? 0x10000000u : 0u, false, false, false, inRam, loads};
                SCOPED_TRACE(reload);
                SCOPED_TRACE(loads ? "LDM inside the bus writes" : "LSLS inside the bus writes");
                compareProfiles(k, 293, 14);
            }
        }
    }
}

TEST(FwemuFusedRuns, ABreakpointInsideARunStopsThere) {
    const Case k{"breakpoint", 0, 0x00000000, false, false, false};
    uint32_t loop = 0;
    const Code pass = program(k, loop);
    Board b(pass);
    std::string fault;
    ASSERT_TRUE(b.emulator().runPass(fault)) << fault;  // the runs are made
    // The fifth instruction of the loop's first pixel.
    ASSERT_TRUE(b.emulator().addBreakpoint(loop + 8));
    const Emulator::DebugStop stop = b.emulator().debugRun(false, true, 0, fault);
    EXPECT_EQ(stop.kind, Emulator::StopKind::Breakpoint) << fault;
    EXPECT_EQ(b.emulator().coreRegister(15), loop + 8);
}


// The passes of a program as slices of `slice` cycles on two profiled
// boards, as compareProfiles: one with a dropping instruction sink (every
// instruction one at a time, the profile's exact path), the other running
// chains in one step and charging them as one. The costs count in some
// slices and not in others, the profile is read after each, a snapshot
// taken at slice 4 is loaded at slice 9; `change(p, board)` alters both
// boards before slice p (-1: once, before the first).
void compareChainProfiles(const std::string& what, const Code& pass, const Code* handler, const Code* ram,
                          const std::function<void(int, Board&)>& change, uint64_t slice, int slices) {
    Board fast(pass, handler, ram, true, slice), exact(pass, handler, ram, true, slice);
    struct Dropped : fwemu::InstructionSink {
        void traced(uint64_t, uint32_t) override {}
    } dropped;
    exact.emulator().setInstructionTrace(&dropped);
    std::vector<uint8_t> snapshotFast, snapshotExact;
    for (int p = -1; p < slices; ++p) {
        for (Board* b : {&fast, &exact})
            change(p, *b);
        if (p < 0)
            continue;
        const std::string where = what + ", slices of " + std::to_string(slice) + ", slice " + std::to_string(p);
        const bool counting = p % 5 != 1 && p % 7 != 3;
        fast.emulator().setProfiling(counting);
        exact.emulator().setProfiling(counting);
        if (p == 4) {
            fast.emulator().saveState(snapshotFast);
            exact.emulator().saveState(snapshotExact);
        }
        if (p == 9) {
            std::string error;
            ASSERT_TRUE(fast.emulator().loadState(snapshotFast.data(), snapshotFast.size(), error)) << error;
            ASSERT_TRUE(exact.emulator().loadState(snapshotExact.data(), snapshotExact.size(), error)) << error;
        }
        std::string fastFault, exactFault;
        const bool fastOk = fast.emulator().runPass(fastFault);
        const bool exactOk = exact.emulator().runPass(exactFault);
        ASSERT_EQ(fastOk, exactOk) << where << ": " << fastFault << " | " << exactFault;
        ASSERT_EQ(look(fast, fastFault), look(exact, exactFault)) << where;
        expectSameProfile(fast.emulator(), exact.emulator(), where);
        if (::testing::Test::HasFailure() || !fastOk)
            return;
    }
}

// Chains: the scene's row, groups of three pixels into r4, r5 and r6, each
// group's results stored by STMIA r0!, {r4, r5, r6}, then one more pixel
// and a plain store, done as one loop where nothing can happen inside.
constexpr int GROUPS = 4, CHAIN_PIXELS = 3 * GROUPS + 1, ROUNDS = 4;
constexpr uint32_t ROW = 0x10004000;      // where the groups are stored
constexpr uint32_t ROUTINE = 0x10005000;  // code in RAM (BX LR) the pass calls first

struct ChainCase {
    const char* what;
    uint32_t reload = 0;        // SysTick's reload (0: no tick)
    bool inRam = false;         // the chain runs from RAM (across 64-byte lines)
    uint32_t picture = 0;       // r1
    uint32_t v0 = 0x00450000, dv = 0x00450000;  // r3 and r9, read by LSRS o, r3, #a; LSLS o, o, #b
    int a = 24, b = 9;
    uint32_t row = ROW;         // r0 at each round's start
    enum Odd { None, ScratchIsResult, OtherShift } odd = None;  // the chain's eighth pixel so
    bool rewrite = false;       // between passes the eighth pixel's load reads [r1, r7]
    // The row stored over the routine, which each texel (every one read
    // from one word, ADDS r5, #1 twice) makes count in r5 when it is called
    // again after the rounds.
    bool overCode = false;
    bool faults = false;
    bool branchIn = false;      // a branch to the chain's head (its fetch after a change of flow)
};

void chainPixel(Code& c, int o, int a, int b, int t = 7) {
    c << lsrs(o, 3, a) << lsls(o, o, b) << lsrs(t, 2, 24) << lsls(t, t, 1) << addsReg(o, o, t) << ldrhReg(o, 1, o)
      << addHi(2, 8) << addHi(3, 9);
}

// The pass: `ROUNDS` rounds of the chain; the routine in RAM called first
// and written again at the end (rounds may store over it). `eighth`: where
// the chain's eighth pixel's load is.
Code chainProgram(const ChainCase& k, uint32_t& eighth, uint32_t& chain) {
    Code c{k.inRam ? RAM_CODE + 0x26 : PASS};
    const uint32_t literals = (c.base + 0x220) & ~3u;
    std::vector<uint32_t> words = {SYST_CSR, k.reload, k.picture, 0x01230000, k.v0, 0x00770000, k.dv,
                                   k.row, ROUTINE | 1, bx(14) | uint32_t{NOP} << 16, ROUTINE, 0x35013501};
    if (k.overCode) {
        words[2] = literals + 4 * 11 - 2;  // r1 + 2 is the word of ADDS
        words[5] = words[6] = 0;
        words[7] = ROUTINE - 12;
    }
    auto lit = [&](int rt, int i) { c.ldrLiteral(rt, literals + 4 * static_cast<uint32_t>(i)); };
    if (k.reload) {
        lit(0, 0);
        lit(1, 1);
        c << str(1, 0, 4) << movs(1, 0) << str(1, 0, 8) << movs(1, 7) << str(1, 0, 0);
    }
    if (!k.inRam) {
        lit(3, 8);
        c << static_cast<uint16_t>(0x4798);  // blx r3
    }
    lit(1, 2);
    lit(2, 3);
    lit(0, 5);
    c << movHi(8, 0);
    lit(3, 4);
    lit(0, 6);
    c << movHi(9, 0) << movs(0, ROUNDS) << movHi(10, 0);
    const uint32_t loop = c.here();
    lit(0, 7);
    if (k.branchIn)
        c.branch(AL, c.here() + 2);
    chain = c.here();
    for (int i = 0; i < CHAIN_PIXELS; ++i) {
        if (i == 7)
            eighth = c.here() + LOAD_IN_PIXEL;
        const int o = 4 + i % 3;
        if (i == 7 && k.odd == ChainCase::ScratchIsResult)
            chainPixel(c, o, k.a, k.b, o);
        else
            chainPixel(c, o, k.a, i == 7 && k.odd == ChainCase::OtherShift ? k.b - 1 : k.b);
        if (i % 3 == 2)
            c << stm(0, 0x70);
    }
    c << str(4, 0, 0);
    // The flags the chain left, summed in r12 over the rounds.
    c << 0xF3EF << 0x8600 << addHi(12, 6);  // MRS r6, APSR
    c << movHi(5, 10) << subs(5, 1) << movHi(10, 5);
    c.branch(NE, loop);
    if (k.overCode) {
        lit(3, 8);
        c << static_cast<uint16_t>(0x4798);  // blx r3
    }
    lit(0, 10);
    lit(1, 9);
    c << str(1, 0, 0);
    if (k.inRam)
        c << bx(14);
    else
        c.branch(AL, PASS);
    EXPECT_LE(c.here(), literals);
    while (c.here() < literals)
        c << NOP;
    for (uint32_t w : words)
        c.word(w);
    return c;
}

// BX LR, and again after the words the rows may store over it.
Code chainRoutine() {
    Code r{ROUTINE};
    r << bx(14);
    while (r.here() < ROUTINE + 40)
        r << NOP;
    r << bx(14);
    return r;
}

// Both boards, the exact one with the trace on: every pass compared, the
// fast board's state saved and loaded again after its second pass.
void compareChain(const ChainCase& k, int passes) {
    uint32_t eighth = 0, chain = 0;
    const Code code = chainProgram(k, eighth, chain);
    Code caller{PASS};
    caller.call(RAM_CODE + 0x27, POOL);
    caller.branch(AL, PASS);
    const Code routine = chainRoutine();
    const Code& ram = k.inRam ? code : routine;
    const Code& pass = k.inRam ? caller : code;
    const Code handler = counter();
    Board fast(pass, &handler, &ram), exact(pass, &handler, &ram);
    if (k.inRam) {
        for (Board* b : {&fast, &exact})
            ASSERT_TRUE(b->emulator().debugWrite(ROUTINE, reinterpret_cast<const uint8_t*>(routine.h.data()),
                                                 2 * static_cast<uint32_t>(routine.h.size())));
    }
    std::vector<Emulator::TracedInstruction> trace;
    exact.emulator().setInstructionTrace(&trace);
    for (int p = 0; p < passes; ++p) {
        if (k.rewrite && p == 2) {
            const uint16_t changed = ldrhReg(5, 1, 7);
            for (Board* b : {&fast, &exact})
                ASSERT_TRUE(b->emulator().debugWrite(eighth, reinterpret_cast<const uint8_t*>(&changed), 2));
        }
        if (p == 2) {
            // The chains are decoded state: a loaded snapshot makes them again.
            std::vector<uint8_t> state;
            fast.emulator().saveState(state);
            std::string error;
            ASSERT_TRUE(fast.emulator().loadState(state.data(), state.size(), error)) << error;
        }
        std::string fastFault, exactFault;
        const bool fastOk = fast.emulator().runPass(fastFault);
        const bool exactOk = exact.emulator().runPass(exactFault);
        trace.clear();
        ASSERT_EQ(fastOk, exactOk) << k.what << ", pass " << p << ": " << fastFault << " | " << exactFault;
        EXPECT_EQ(fastOk, !k.faults) << k.what << ", pass " << p << ": " << fastFault;
        const Seen a = look(fast, fastFault), b = look(exact, exactFault);
        ASSERT_EQ(a, b) << k.what << ", pass " << p;
        std::vector<uint8_t> rowFast(4 * 3 * GROUPS * ROUNDS + 16), rowExact(rowFast.size());
        ASSERT_TRUE(fast.emulator().debugRead(ROW, rowFast.data(), static_cast<uint32_t>(rowFast.size())));
        ASSERT_TRUE(exact.emulator().debugRead(ROW, rowExact.data(), static_cast<uint32_t>(rowExact.size())));
        ASSERT_EQ(rowFast, rowExact) << k.what << ", pass " << p;
        if (!fastOk)
            return;
    }
}

TEST(FwemuPixelChains, GiveWhatTheInstructionsGiveOneAtATime) {
    using C = ChainCase;
    std::vector<ChainCase> cases = {
        {"a chain in flash, read from flash"},
        {"a chain in RAM"},
        // LSRS #31 and LSLS #28: the top bit of r3 picks flash or RAM,
        // eight pixels each, from the middle of a group on.
        {"texels from flash, then RAM, and back", 0, false, 0, 0x70000000, 0x10000000, 31, 28},
        {"texels from flash, then RAM, in RAM", 0, true, 0, 0x70000000, 0x10000000, 31, 28},
        // LSLS #29: the sixth pixel's load reaches no memory.
        {"a texel past the memories in the middle", 0, false, 0, 0x30000000, 0x10000000, 31, 29},
        {"a texel past the memories in the middle, in RAM", 0, true, 0, 0x30000000, 0x10000000, 31, 29},
        // LSRS #1 and LSLS #1: r3 near the top, the last ADDS of a group
        // carries out, or overflows (the picture at 0x80000000 then brings
        // the sum back into flash).
        {"the sums carry out", 0, false, 0, 0xFFFFFFFE, 0, 1, 1},
        {"the sums overflow", 0, true, 0x80000000, 0x7FFFFFFE, 0, 1, 1},
        {"texels from the GPIO block", 0, false, 0xA0001FF0},
        {"odd texel addresses", 0, false, 1},
        {"the row stored over code in RAM", 0, false, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::None, false, true},
        {"the row stored past RAM", 0, false, 0, 0x00450000, 0x00450000, 24, 9, fwemu::chip::RAM_END - 24},
        {"the row stored past RAM, in RAM", 0, true, 0, 0x00450000, 0x00450000, 24, 9, fwemu::chip::RAM_END - 24},
        {"an unaligned row", 0, false, 0, 0x00450000, 0x00450000, 24, 9, ROW + 2},
        {"the row stored into the chain's own code", 0, true, 0, 0x00450000, 0x00450000, 24, 9, RAM_CODE + 0x100},
        {"a pixel whose scratch is its result", 0, false, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::ScratchIsResult},
        {"a pixel with other shifts, in RAM", 0, true, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::OtherShift},
        {"the chain's code rewritten", 0, false, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::None, true},
        {"the chain's code rewritten, in RAM", 0, true, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::None, true},
    };
    // Which of them fault (both ways alike).
    for (ChainCase& k : cases) {
        const std::string w = k.what;
        k.faults = w.find("past") != std::string::npos || w.find("GPIO") != std::string::npos ||
                   w.find("odd") != std::string::npos || w.find("unaligned") != std::string::npos ||
                   w.find("own code") != std::string::npos;
    }
    for (const ChainCase& k : cases)
        compareChain(k, 4);
}

TEST(FwemuPixelChains, TicksFallingDueInsideAChainAreTakenAtTheirBoundary) {
    // A group takes about 90 cycles from flash and 80 from RAM: reloads
    // over a group and a half put the tick at every offset inside the chain
    // over the rounds and passes.
    for (uint32_t reload = 60; reload < 200; ++reload)
        for (const bool inRam : {false, true}) {
            ChainCase k{"ticks"};
            k.reload = reload;
            k.inRam = inRam;
            SCOPED_TRACE(reload);
            SCOPED_TRACE(inRam ? "in RAM" : "in flash");
            compareChain(k, 3);
        }
}

TEST(FwemuPixelChains, ABreakpointInsideAChainStopsThere) {
    for (const bool inRam : {false, true}) {
        ChainCase k{"breakpoint"};
        k.inRam = inRam;
        uint32_t eighth = 0, chain = 0;
        const Code code = chainProgram(k, eighth, chain);
        Code caller{PASS};
        caller.call(RAM_CODE + 0x27, POOL);
        caller.branch(AL, PASS);
        const Code routine = chainRoutine();
        const Code& pass = inRam ? caller : code;
        const Code& ram = inRam ? code : routine;
        Board fast(pass, nullptr, &ram), exact(pass, nullptr, &ram);
        if (inRam) {
            for (Board* b : {&fast, &exact})
                ASSERT_TRUE(b->emulator().debugWrite(ROUTINE, reinterpret_cast<const uint8_t*>(routine.h.data()),
                                                 2 * static_cast<uint32_t>(routine.h.size())));
        }
        std::vector<Emulator::TracedInstruction> trace;
        exact.emulator().setInstructionTrace(&trace);
        std::string fault;
        for (Board* b : {&fast, &exact}) {
            ASSERT_TRUE(b->emulator().runPass(fault)) << fault;  // the chain is made
            // The second group's STMIA, then the eighth pixel's load.
            for (const uint32_t at : {chain + 2 * (3 * 8 + 1) + 2 * 3 * 8, eighth}) {
                ASSERT_TRUE(b->emulator().addBreakpoint(at));
                const Emulator::DebugStop stop = b->emulator().debugRun(false, true, 0, fault);
                EXPECT_EQ(stop.kind, Emulator::StopKind::Breakpoint) << fault;
                EXPECT_EQ(b->emulator().coreRegister(15), at);
                ASSERT_TRUE(b->emulator().removeBreakpoint(at));
            }
        }
        trace.clear();
        ASSERT_EQ(look(fast, ""), look(exact, ""));
    }
}

// The pixel chain case `k` profiled both ways, over slices of `slice`.
void compareChainProfile(const ChainCase& k, uint64_t slice, int slices) {
    uint32_t eighth = 0, chain = 0;
    const Code code = chainProgram(k, eighth, chain);
    Code caller{PASS};
    caller.call(RAM_CODE + 0x27, POOL);
    caller.branch(AL, PASS);
    const Code routine = chainRoutine();
    const Code handler = counter();
    compareChainProfiles(
        k.what, k.inRam ? caller : code, &handler, k.inRam ? &code : &routine,
        [&](int p, Board& b) {
            if (p < 0 && k.inRam) {
                ASSERT_TRUE(b.emulator().debugWrite(ROUTINE, reinterpret_cast<const uint8_t*>(routine.h.data()),
                                                    2 * static_cast<uint32_t>(routine.h.size())));
            }
            if (k.rewrite && p == slices / 2) {
                const uint16_t changed = ldrhReg(5, 1, 7);
                ASSERT_TRUE(b.emulator().debugWrite(eighth, reinterpret_cast<const uint8_t*>(&changed), 2));
            }
        },
        slice, slices);
}

TEST(FwemuPixelChains, UnderTheProfileAreChargedAsTheInstructionsOneAtATime) {
    using C = ChainCase;
    const ChainCase CASES[] = {
        {"a chain in flash, read from flash"},
        {"a chain in RAM", 0, true},
        // The texels change memory inside a group: the chain stops at a
        // pixel's start and the rest goes run by run.
        {"texels from flash, then RAM, and back", 0, false, 0, 0x70000000, 0x10000000, 31, 28},
        {"texels from flash, then RAM, in RAM", 0, true, 0, 0x70000000, 0x10000000, 31, 28},
        {"a texel past the memories in the middle", 0, false, 0, 0x30000000, 0x10000000, 31, 29},
        {"texels from the GPIO block", 0, false, 0xA0001FF0},
        {"the row stored over code in RAM", 0, false, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::None, false, true},
        {"the row stored past RAM, in RAM", 0, true, 0, 0x00450000, 0x00450000, 24, 9, fwemu::chip::RAM_END - 24},
        {"a pixel with other shifts, in RAM", 0, true, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::OtherShift},
        {"the chain's code rewritten", 0, false, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::None, true},
        {"the chain's code rewritten, in RAM", 0, true, 0, 0x00450000, 0x00450000, 24, 9, ROW, C::None, true},
        {"ticks", 97},
        {"ticks, in RAM", 131, true},
    };
    ChainCase branched{"a branch to the chain's head"}, branchedInRam{"a branch to the chain's head, in RAM", 0, true};
    branched.branchIn = branchedInRam.branchIn = true;
    // Slices ending at every kind of place in the chains; the long ones
    // hold samples of the bus writes that fall inside a chain.
    for (const ChainCase& k : CASES)
        for (const uint64_t slice : {97u, 211u, 389u, 1499u, 5003u})
            compareChainProfile(k, slice, 24);
    for (const ChainCase& k : {branched, branchedInRam})
        for (const uint64_t slice : {211u, 5003u})
            compareChainProfile(k, slice, 24);
}

TEST(FwemuPixelChains, UnderTheProfileTicksInsideAChainAreChargedWhereTheyFall) {
    for (uint32_t reload = 60; reload < 200; reload += 3)
        for (const bool inRam : {false, true}) {
            ChainCase k{"ticks"};
            k.reload = reload;
            k.inRam = inRam;
            SCOPED_TRACE(reload);
            compareChainProfile(k, 2003, 8);
        }
}

// The chains of bus writes have names of their own beside the pixel chains.
namespace bus {

// Chains of bus writes: the row's shape, word after word through the same
// registers (r5 port 2's masked pins, r6 + 4 port 1's CLR, r5 + 124 its
// SET, r7 WR's bit), an LDM from r4 in a word's free slot and a shift
// between words, as the firmware's unrolled row lays them out. `words`
// spells the chain, a letter a word: its free slot's instruction (l a
// shift of the next word's data, m an LDM of r0-r3 followed by a shift of
// r0 between the words, v a move, a an add, s a subtract), and c a word
// whose first store goes to port 0's CLR (CD low) instead of the data lines,
// n one whose data store goes to port 2's MPIN + 4 (no register there), L a
// shift with an add of 0 to the next word's data between the words.
struct ChainCase {
    const char* what;
    std::string words;
    uint32_t reload = 0;          // SysTick's reload (0: no tick)
    bool inRam = false;           // the code runs from RAM
    bool loadsFromFlash = false;  // r4 points at flash: the LDMs read it
    bool elsewhere = false;       // r5 points at RAM: the stores go there
    bool rewrite = false;         // a slot's instruction changes between passes
    bool faults = false;
    StrobeRule rule = {2, 2};
    fwemu::BusCheck check = fwemu::BusCheck::Strict;
    // A WR pulse just before the chain (WR low, a NOP, WR high, a NOP), whose
    // high time before the chain's first falling edge narrows by a cycle
    // from the third pass (the NOP and WR high swapped): the narrowest high
    // time of the run, at the chain's first word.
    bool pulseBefore = false;
    bool branchIn = false;  // a branch to the chain's first store
};

constexpr uint32_t ROW = 0x10006800;  // the words the LDMs load (filled by the pass)

// The chain program and the address of the instruction `rewrite` changes.
Code chainProgram(const ChainCase& k, uint32_t& rewritten) {
    Code c{k.inRam ? RAM_CODE + 0x26 : PASS};
    const uint32_t literals = (c.base + 0x300) & ~3u;
    const std::vector<uint32_t> words = {SYST_CSR, k.reload, GPIO_DIR0, GPIO_MPIN2, GPIO_CLR0, 1u << 12, 0xFFFFu << 3,
                                         ROW, k.loadsFromFlash ? 0x100u : ROW, k.elsewhere ? 0x10007100u : GPIO_MPIN2,
                                         0x00012345, 0x0003A5A5};
    auto lit = [&](int rt, int i) { c.ldrLiteral(rt, literals + 4 * static_cast<uint32_t>(i)); };
    if (k.reload) {
        lit(0, 0);
        lit(1, 1);
        c << str(1, 0, 4) << movs(1, 0) << str(1, 0, 8) << movs(1, 7) << str(1, 0, 0);
    }
    lit(0, 2);
    c << movs(1, 4) << str(1, 0, 0);
    lit(1, 5);
    c << str(1, 0, 4);
    lit(1, 6);
    c << str(1, 0, 8);
    c << movs(1, 4);
    lit(2, 3);
    c << str(1, 2, 0x78);  // CD high
    lit(7, 5);
    c << str(7, 2, 0x7C);  // WR high
    // The row: 64 words from two seeds, a different one each time.
    lit(4, 7);
    lit(0, 10);
    lit(1, 11);
    for (int i = 0; i < 16; ++i)
        c << adds(0, 0) << addsReg(2, 0, 1) << eors(1, 0) << addsReg(3, 1, 2) << stm(4, 0x0F) << addsReg(0, 0, 3);
    c << movs(0, 3) << movHi(10, 0);
    const uint32_t loop = c.here();
    lit(4, 8);
    lit(5, 9);
    lit(6, 4);
    c << ldm(4, 0x0F) << lsls(0, 0, 3);
    if (k.pulseBefore) {
        c << str(7, 6, 4) << NOP;
        rewritten = c.here();
        c << str(7, 5, 124) << NOP;
    }
    if (k.branchIn)
        c.branch(AL, c.here() + 2);
    for (size_t i = 0; i < k.words.size(); ++i) {
        const int d = static_cast<int>(i % 4), next = static_cast<int>((i + 1) % 4);
        const char w = k.words[i];
        c << (w == 'c' ? str(d, 6, 0) : w == 'n' ? str(d, 5, 4) : str(d, 5, 0)) << str(7, 6, 4);
        if (k.rewrite && i == k.words.size() / 2)
            rewritten = c.here();
        switch (w) {
        case 'm': c << ldm(4, 0x0F); break;
        case 'v': c << movs(next, 0x28); break;
        case 'a': c << adds(next, 9); break;
        case 's': c << subs(next, 200); break;
        default: c << lsls(next, next, 3); break;
        }
        c << str(7, 5, 124);
        if (w == 'm' && next == 0)
            c << lsls(0, 0, 3);
        if (w == 'L')
            c << adds(next, 0);
    }
    c << movHi(0, 10) << subs(0, 1) << movHi(10, 0);
    c.branch(EQ, c.here() + 4);  // the loop is longer than B<cond> reaches
    c.branch(AL, loop);
    if (k.inRam)
        c << bx(14);
    else
        c.branch(AL, PASS);
    EXPECT_LE(c.here(), literals) << k.what;
    while (c.here() < literals)
        c << NOP;
    for (uint32_t w : words)
        c.word(w);
    return c;
}

// The passes of `k` run on two boards, one with the trace on (every
// instruction at its boundary), compared after each pass.
void compareChain(const ChainCase& k, int passes) {
    uint32_t rewritten = 0;
    const Code code = chainProgram(k, rewritten);
    Code caller{PASS};
    caller.call(RAM_CODE + 0x27, POOL);
    caller.branch(AL, PASS);
    const Code& pass = k.inRam ? caller : code;
    const Code* ram = k.inRam ? &code : nullptr;
    const Code handler = counter();
    Board fast(pass, &handler, ram), exact(pass, &handler, ram);
    for (Board* b : {&fast, &exact})
        b->chip().gpio.setCheck(k.rule, k.check);
    std::vector<Emulator::TracedInstruction> trace;
    exact.emulator().setInstructionTrace(&trace);
    for (int p = 0; p < passes; ++p) {
        if (k.pulseBefore && p == 2) {
            const uint16_t swapped[2] = {NOP, str(7, 5, 124)};
            for (Board* b : {&fast, &exact})
                ASSERT_TRUE(b->emulator().debugWrite(rewritten, reinterpret_cast<const uint8_t*>(swapped), 4));
        }
        if (k.rewrite && p >= 2) {
            // The free slot's shift by 3 becomes one by (p - 1): the chain
            // is made again from the code as it now is.
            const uint16_t changed = lsls((k.words.size() / 2 + 1) % 4, (k.words.size() / 2 + 1) % 4, p - 1);
            for (Board* b : {&fast, &exact})
                ASSERT_TRUE(b->emulator().debugWrite(rewritten, reinterpret_cast<const uint8_t*>(&changed), 2));
        }
        std::string fastFault, exactFault;
        const bool fastOk = fast.emulator().runPass(fastFault);
        const bool exactOk = exact.emulator().runPass(exactFault);
        trace.clear();
        ASSERT_EQ(fastOk, exactOk) << k.what << ", pass " << p << ": " << fastFault << " | " << exactFault;
        EXPECT_EQ(fastOk, !k.faults) << k.what << ", pass " << p << ": " << fastFault;
        const Seen a = look(fast, fastFault), b = look(exact, exactFault);
        ASSERT_EQ(a, b) << k.what << ", pass " << p;
        if (!fastOk)
            return;
    }
}

// The row's own shape, four words to an LDM.
std::string rowWords(int groups) {
    std::string w;
    for (int i = 0; i < groups; ++i)
        w += "lllm";
    return w;
}

TEST(FwemuBusChains, GiveWhatTheInstructionsGiveOneAtATime) {
    const std::string row = rowWords(6);
    // Under a rule of 3 cycles low (5 in flash, where each word fetched
    // waits), a word whose free slot is a shift (2 cycles low, 4) breaks it;
    // one with an LDM (6, 8) does not.
    const std::string oneShort = "mmmmmmmmlmmmmmmm";
    const ChainCase CASES[] = {
        {"the row in flash", row},
        {"the row in RAM", row, 0, true},
        {"moves, adds and subtracts in the free slots", "lvvvaasslmvlam" + row},
        {"the LDMs reading flash", row, 0, false, true},
        {"the LDMs reading flash, in RAM", row, 0, true, true},
        {"the stores reaching RAM", row, 0, false, false, true},
        {"a word's first store to CD", rowWords(3) + "lclm" + rowWords(3)},
        {"a word's first store to no register", rowWords(3) + "lnlm" + rowWords(3), 0, false, false, false, false, true},
        {"a slot rewritten", row, 0, false, false, false, true},
        {"a slot rewritten, in RAM", row, 0, true, false, false, true},
        {"WR low too short inside", oneShort, 0, false, false, false, false, true, {5, 2}},
        {"WR low too short inside, in RAM", oneShort, 0, true, false, false, false, true, {3, 2}},
        {"WR low too short inside, warned", oneShort, 0, false, false, false, false, false, {5, 2},
         fwemu::BusCheck::Warn},
        {"WR low too short inside, in RAM, warned", oneShort, 0, true, false, false, false, false, {3, 2},
         fwemu::BusCheck::Warn},
        {"WR low too short everywhere, unchecked", row, 0, true, false, false, false, false, {3, 2},
         fwemu::BusCheck::Off},
        {"WR high too short, warned", row, 0, true, false, false, false, false, {2, 3}, fwemu::BusCheck::Warn},
        {"a wider rule the row meets", oneShort + "m", 0, false, false, false, false, false, {2, 2}},
    };
    for (const ChainCase& k : CASES)
        compareChain(k, 4);
}

TEST(FwemuBusChains, TheFirstWordsEdgeIsTimedFromTheEdgesBeforeTheChain) {
    // The chain's own high times are 3 cycles in RAM (WR high, the add
    // between the words, the data, WR low): from the third pass the pulse
    // before it makes the run's narrowest, 2, at the chain's first word,
    // which both runs see alike only where the chain leaves that word to
    // the exact path.
    for (const bool inRam : {false, true}) {
        ChainCase k{"the narrowest high time at the chain's first word", "LLLLLLLLLLLL", 0, inRam};
        k.pulseBefore = true;
        compareChain(k, 4);
    }
}

TEST(FwemuBusChains, TicksFallingDueInsideAChainAreTakenAtTheirBoundary) {
    // The chain of 24 words takes about 100 cycles; reloads from 60 to 99
    // (the handler about 40 of them) and some past the chain's length put
    // the tick at every word and every cycle of one over the passes.
    const std::string row = rowWords(6);
    std::vector<uint32_t> reloads;
    for (uint32_t r = 60; r < 100; ++r)
        reloads.push_back(r);
    for (uint32_t r = 150; r < 400; r += 7)
        reloads.push_back(r);
    for (const uint32_t reload : reloads) {
        for (const bool inRam : {false, true}) {
            SCOPED_TRACE(reload);
            compareChain({"ticks", row, reload, inRam}, 3);
            compareChain({"ticks, the LDMs reading flash", row, reload, inRam, true}, 2);
        }
    }
}

TEST(FwemuBusChains, ABreakpointInsideAChainStopsThere) {
    for (const bool inRam : {false, true}) {
        const ChainCase k{"breakpoint", rowWords(6), 0, inRam};
        uint32_t rewritten = 0;
        const Code code = chainProgram(k, rewritten);
        Code caller{PASS};
        caller.call(RAM_CODE + 0x27, POOL);
        caller.branch(AL, PASS);
        Board b(inRam ? caller : code, nullptr, inRam ? &code : nullptr);
        std::string fault;
        ASSERT_TRUE(b.emulator().runPass(fault)) << fault;  // the chain is made
        ASSERT_TRUE(b.emulator().runPass(fault)) << fault;
        // A word's WR-low store in the middle of the chain: the chain's
        // 13th word's second store.
        uint32_t at = 0;
        for (uint32_t a = code.base, words = 0; a < code.here(); a += 2) {
            if (code.h[(a - code.base) / 2] == str(7, 6, 4) && ++words == 13) {
                at = a;
                break;
            }
        }
        ASSERT_NE(at, 0u);
        const uint64_t writes = b.panel().writes();
        ASSERT_TRUE(b.emulator().addBreakpoint(at));
        const Emulator::DebugStop stop = b.emulator().debugRun(false, true, 0, fault);
        EXPECT_EQ(stop.kind, Emulator::StopKind::Breakpoint) << fault;
        EXPECT_EQ(b.emulator().coreRegister(15), at);
        EXPECT_EQ(b.panel().writes(), writes + 12);  // the twelve words before it
        ASSERT_TRUE(b.emulator().removeBreakpoint(at));
        const Emulator::DebugStop end = b.emulator().debugRun(false, true, 0, fault);
        EXPECT_EQ(end.kind, Emulator::StopKind::PassEnded) << fault;
        EXPECT_EQ(b.panel().writes(), writes + 3 * 24);
    }
}

TEST(FwemuBusChains, ASnapshotLoadedRunsOnAsTheRunItWasTakenFrom) {
    // A state saved between passes, loaded into a board whose chains are
    // made already and into a fresh one: both go on as the run it came
    // from, chains and all.
    for (const bool inRam : {false, true}) {
        const ChainCase k{"snapshot", rowWords(6), 150, inRam};
        uint32_t rewritten = 0;
        const Code code = chainProgram(k, rewritten);
        Code caller{PASS};
        caller.call(RAM_CODE + 0x27, POOL);
        caller.branch(AL, PASS);
        const Code& pass = inRam ? caller : code;
        const Code* ram = inRam ? &code : nullptr;
        const Code handler = counter();
        Board a(pass, &handler, ram), b(pass, &handler, ram), c(pass, &handler, ram);
        std::string fault;
        for (int p = 0; p < 3; ++p) {
            ASSERT_TRUE(a.emulator().runPass(fault)) << fault;
            ASSERT_TRUE(b.emulator().runPass(fault)) << fault;
        }
        std::vector<uint8_t> state, panel;
        a.emulator().saveState(state);
        StateWriter w(panel);
        a.panel().saveState(w);
        std::string error;
        for (Board* to : {&b, &c}) {
            ASSERT_TRUE(to->emulator().loadState(state.data(), state.size(), error)) << error;
            StateReader r(panel.data(), panel.size());
            to->panel().loadState(r);
        }
        for (int p = 0; p < 3; ++p) {
            for (Board* x : {&a, &b, &c})
                ASSERT_TRUE(x->emulator().runPass(fault)) << fault;
            const Seen sa = look(a, ""), sb = look(b, ""), sc = look(c, "");
            EXPECT_EQ(sa, sb) << "pass " << p;
            EXPECT_EQ(sa, sc) << "pass " << p;
        }
    }
}

// The bus chain case `k` profiled both ways, over slices of `slice`.
void compareChainProfile(const ChainCase& k, uint64_t slice, int slices) {
    uint32_t rewritten = 0;
    const Code code = chainProgram(k, rewritten);
    Code caller{PASS};
    caller.call(RAM_CODE + 0x27, POOL);
    caller.branch(AL, PASS);
    const Code handler = counter();
    compareChainProfiles(
        k.what, k.inRam ? caller : code, &handler, k.inRam ? &code : nullptr,
        [&](int p, Board& b) {
            if (p < 0)
                b.chip().gpio.setCheck(k.rule, k.check);
            if (k.pulseBefore && p == slices / 2) {
                const uint16_t swapped[2] = {NOP, str(7, 5, 124)};
                ASSERT_TRUE(b.emulator().debugWrite(rewritten, reinterpret_cast<const uint8_t*>(swapped), 4));
            }
            if (k.rewrite && p == slices / 2) {
                const uint16_t changed = lsls((k.words.size() / 2 + 1) % 4, (k.words.size() / 2 + 1) % 4, 2);
                ASSERT_TRUE(b.emulator().debugWrite(rewritten, reinterpret_cast<const uint8_t*>(&changed), 2));
            }
        },
        slice, slices);
}

TEST(FwemuBusChains, UnderTheProfileAreChargedAsTheInstructionsOneAtATime) {
    const std::string row = rowWords(6);
    const std::string oneShort = "mmmmmmmmlmmmmmmm";
    const ChainCase CASES[] = {
        {"the row in flash", row},
        {"the row in RAM", row, 0, true},
        {"moves, adds and subtracts in the free slots", "lvvvaasslmvlam" + row},
        {"the LDMs reading flash", row, 0, false, true},
        {"the stores reaching RAM", row, 0, false, false, true},
        {"a word's first store to CD", rowWords(3) + "lclm" + rowWords(3)},
        {"a word's first store to no register", rowWords(3) + "lnlm" + rowWords(3), 0, false, false, false, false, true},
        {"a slot rewritten", row, 0, false, false, false, true},
        {"a slot rewritten, in RAM", row, 0, true, false, false, true},
        {"WR low too short inside, in RAM", oneShort, 0, true, false, false, false, true, {3, 2}},
        {"WR low too short inside, warned", oneShort, 0, false, false, false, false, false, {5, 2},
         fwemu::BusCheck::Warn},
        {"ticks", row, 83},
        {"ticks, in RAM", row, 71, true},
    };
    for (const ChainCase& k : CASES)
        for (const uint64_t slice : {97u, 211u, 389u, 1499u, 5003u})
            compareChainProfile(k, slice, 24);
    ChainCase pulse{"a WR pulse before the chain", "LLLLLLLLLLLL"};
    pulse.pulseBefore = true;
    compareChainProfile(pulse, 389, 24);
    for (const bool inRam : {false, true}) {
        ChainCase branched{"a branch to the chain's first store", row, 0, inRam};
        branched.branchIn = true;
        for (const uint64_t slice : {211u, 5003u})
            compareChainProfile(branched, slice, 24);
    }
}

TEST(FwemuBusChains, UnderTheProfileTicksInsideAChainAreChargedWhereTheyFall) {
    const std::string row = rowWords(6);
    for (uint32_t reload = 60; reload < 160; reload += 3)
        for (const bool inRam : {false, true}) {
            SCOPED_TRACE(reload);
            compareChainProfile({"ticks", row, reload, inRam}, 2003, 8);
        }
}

}  // namespace bus

}  // namespace
