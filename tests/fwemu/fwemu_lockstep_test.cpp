// Our Cortex-M0+ core against the CPU library's Cortex-M0, in lock-step.
//
// Random programs of every instruction class ARMv6-M has are put together
// here, placed in flash, in RAM or in both, and run one instruction at a
// time on both cores; after each instruction the registers, the flags, the
// next PC and the RAM the programs may write must agree. Each program keeps
// its memory accesses in RAM and stays clear of what ARM leaves
// unpredictable, so a fault of our core in one is a failure too.
// Exception entry and return, which the reference does not do as the chip
// does, are checked against the architecture's rules instead: the 8-word
// frame and its alignment, EXC_RETURN, the stack the handler runs on and
// what the return restores. Our core's refusals of unpredictable and
// undefined encodings are checked on their own, in tables.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "panel/panel.h"
#include "tests/fwemu/unicorn_reference.h"

namespace {

using reference::CoreState;
using reference::UnicornM0;

// Where the programs live. Loads and stores reach the data area, the stack
// pointer is set in the stack area; both lie in the window compared after
// every instruction (the whole RAM is compared at each program's end).
constexpr uint32_t RAM = fwemu::chip::RAM_BASE, RAM_SIZE = fwemu::chip::RAM_SIZE;
constexpr uint32_t WINDOW = RAM + 0x1000, WINDOW_SIZE = 0x1000;
constexpr uint32_t DATA = WINDOW, DATA_SPAN = 0x600;  // where bases point; accesses reach 0x100 further
constexpr uint32_t STACK_LO = WINDOW + 0xA00, STACK_SPAN = 0x100, HANDLER_STACK_LO = WINDOW + 0xD00;
constexpr uint32_t FLASH_CODE = 0x1000, RAM_CODE = RAM + 0x4000, HANDLER = 0x3000;
constexpr uint32_t IDLE = 0x200;  // `b .`, where the vectors the programs do not use point
constexpr uint32_t ICSR = 0xE000ED04, PENDSTSET = 1u << 26, SYST_CSR = 0xE000E010;
constexpr uint32_t XPSR_THUMB = 1u << 24, XPSR_ALIGNED = 1u << 9;
constexpr uint32_t EXC_RETURN_MSP = 0xFFFFFFF9, EXC_RETURN_PSP = 0xFFFFFFFD;
constexpr uint32_t SPSEL = 2;
constexpr int EXC_SYSTICK = 15;
constexpr int STEP_LIMIT = 300;
// Our core's register numbers past r15.
constexpr int XPSR_REG = 16;

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A small deterministic generator: the same programs with every library.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 12345) {}
    uint32_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>(z ^ (z >> 31));
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint32_t>(hi - lo + 1))); }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
    int low() { return static_cast<int>(below(8)); }
    template <typename T, size_t N>
    const T& pick(const T (&a)[N]) {
        return a[below(N)];
    }
};

// Shift amounts by register where the result or the carry changes rule
// (only the low byte counts, so some carry garbage above it).
uint32_t shiftAmount(Rng& rng) {
    static const uint32_t AMOUNTS[] = {0, 1, 31, 32, 33, 255, 0x101, 0xFFFFFF20, 0x7FFFFF1F, 0x100};
    return rng.chance(70) ? rng.pick(AMOUNTS) : rng.below(40) | (rng.chance(30) ? rng.next() << 8 : 0);
}

// Values at the edges of what the instructions do: carries, overflows,
// signs, bytes and halfwords, shift amounts.
uint32_t interesting(Rng& rng) {
    static const uint32_t SPECIAL[] = {0,          1,          2,          0x7F,       0x80,       0xFF,
                                       0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                       0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFF80, 0xFFFF8000, 0x00FF00FF,
                                       0xFF00FF00, 0x12345678, 0x87654321, 0x0000FF80, 0x00008080};
    switch (rng.below(4)) {
    case 0:
    case 1:
        return rng.pick(SPECIAL);
    case 2:
        return shiftAmount(rng);
    default:
        return rng.next();
    }
}

const char* const REG_NAMES[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                   "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
std::string R(int r) { return REG_NAMES[r]; }
std::string list(uint32_t bits) {
    std::string s = "{";
    for (int r = 0; r < 16; ++r)
        if ((bits >> r) & 1)
            s += (s.size() > 1 ? ", " : "") + R(r);
    return s + "}";
}

// ---------------------------------------------------------------------------
// Programs: segments of items (an item is a few instructions that run in
// order: a value set up, then the instruction it is for), each segment
// followed by its literal pool. Branches go to the start of an item, or to
// a segment's end, where the program stops.

struct Target {
    int segment = 0, item = 0;  // item == the segment's item count: its end
};

struct Ins {
    uint16_t h0 = 0, h1 = 0;
    bool wide = false;
    std::string text;
    enum class Fix : uint8_t { None, Literal, Bcond, B, Bl } fix = Fix::None;
    int literal = -1;
    Target target;
    bool pend = false;              // the store that pends SysTick
    bool exceptionReturn = false;   // the handler's last instruction
    uint32_t address = 0;           // set by the layout
};

struct Literal {
    enum class Kind : uint8_t { Value, Address, Offset, Aligned } kind = Kind::Value;
    uint32_t value = 0;  // Value; added to the address for the others (the Thumb bit)
    Target target;
    // Offset: from the `add pc` that is instruction `index` of `item`;
    // Aligned: the first word boundary at or after that instruction.
    int item = 0, index = 0;
};

struct Item {
    std::vector<Ins> ins;
};

struct Segment {
    uint32_t base = 0;
    bool handler = false;
    std::vector<Item> items;
    std::vector<Literal> pool;
    uint32_t end = 0, poolBase = 0;
    std::vector<uint8_t> bytes;  // from base: code, padding, pool
};

struct Program {
    std::vector<Segment> segments;
    CoreState initial;
    std::vector<uint8_t> window;  // the compared window's bytes at the start
};

// The instruction classes and how often a mix of them draws each.
enum Cls { Alu, Shift, Carry, SetValue, Flags, HiReg, LoadStore, Multiple, Stack, Branch, Indirect, System, Pend,
           Rewrite, CLASSES };

struct Mix {
    const char* name;
    int weight[CLASSES];  // in the order of Cls
    enum Place { Flash, Ram, Both } place;
    bool exceptions;  // a SysTick handler, pended by the program and by a running SysTick
    int programs;
};

// The registers random instructions use freely: not SP (its values are
// set where it is used) nor PC.
const int FREE[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};

class Generator {
public:
    Generator(Rng& rng, const Mix& mix) : rng_(rng), mix_(mix) {}

    Program make() {
        Program p;
        p_ = &p;
        process_ = rng_.chance(30);
        const bool flash = mix_.place != Mix::Ram, ram = mix_.place != Mix::Flash;
        if (flash)
            addSegment(FLASH_CODE + 2 * rng_.below(4), false, rng_.range(6, 30));
        if (ram)
            addSegment(RAM_CODE + 2 * rng_.below(4), false, rng_.range(6, 30));
        if (mix_.place == Mix::Both && rng_.chance(50))
            std::swap(p.segments[0], p.segments[1]);  // the program starts in either
        if (mix_.exceptions)
            addSegment(HANDLER, true, rng_.range(2, 12));
        for (const Segment& s : p.segments)
            planned_.push_back(static_cast<int>(s.items.size()));
        for (seg_ = 0; seg_ < static_cast<int>(p.segments.size()); ++seg_) {
            Segment& s = p.segments[seg_];
            const size_t count = s.items.size();
            s.items.clear();
            if (s.handler) {
                handler(count);
                continue;
            }
            if (seg_ == 0 && mix_.exceptions && rng_.chance(60))
                startSysTick();
            while (s.items.size() < count)
                item(drawClass());
        }
        layout();
        initialState();
        return p;
    }

private:
    // Planned now, filled in later: branches need every segment's size.
    void addSegment(uint32_t base, bool handler, int items) {
        Segment s;
        s.base = base;
        s.handler = handler;
        s.items.resize(static_cast<size_t>(items));
        p_->segments.push_back(std::move(s));
    }

    Segment& seg() { return p_->segments[static_cast<size_t>(seg_)]; }
    bool inHandler() { return seg().handler; }

    Cls drawClass() {
        int total = 0;
        for (int w : mix_.weight)
            total += w;
        int x = static_cast<int>(rng_.below(static_cast<uint32_t>(total)));
        for (int c = 0; c < CLASSES; ++c)
            if ((x -= mix_.weight[c]) < 0)
                return static_cast<Cls>(c);
        return Alu;
    }

    Ins& emit(uint16_t h, std::string text) {
        Ins in;
        in.h0 = h;
        in.text = std::move(text);
        seg().items.back().ins.push_back(std::move(in));
        return seg().items.back().ins.back();
    }
    Ins& emitWide(uint16_t h0, uint16_t h1, std::string text) {
        Ins& in = emit(h0, std::move(text));
        in.h1 = h1;
        in.wide = true;
        return in;
    }
    // ldr rt, =value (the literal resolved by the layout)
    Ins& load(int rt, Literal lit, const std::string& what) {
        seg().pool.push_back(lit);
        Ins& in = emit(static_cast<uint16_t>(0x4800 | rt << 8), "ldr " + R(rt) + ", =" + what);
        in.fix = Ins::Fix::Literal;
        in.literal = static_cast<int>(seg().pool.size()) - 1;
        return in;
    }
    Ins& loadValue(int rt, uint32_t v) {
        Literal lit;
        lit.value = v;
        return load(rt, lit, hex(v));
    }
    Ins& loadAddress(int rt, Target t, uint32_t add, const std::string& what) {
        Literal lit;
        lit.kind = Literal::Kind::Address;
        lit.target = t;
        lit.value = add;
        return load(rt, lit, what);
    }
    // Any register; a high one through a low one.
    void setRegister(int r, uint32_t v) {
        if (r < 8) {
            if (v < 256 && rng_.chance(40))
                emit(static_cast<uint16_t>(0x2000 | r << 8 | v), "movs " + R(r) + ", #" + std::to_string(v));
            else
                loadValue(r, v);
            return;
        }
        const int via = lo();
        loadValue(via, v);
        movHi(r, via);
    }
    void movHi(int d, int m) {
        emit(static_cast<uint16_t>(0x4600 | (d & 8) << 4 | m << 3 | (d & 7)), "mov " + R(d) + ", " + R(m));
    }
    void alu(int op, int dn, int m) {
        static const char* const NAMES[16] = {"ands", "eors", "lsls", "lsrs", "asrs", "adcs", "sbcs", "rors",
                                              "tst",  "rsbs", "cmp",  "cmn",  "orrs", "muls", "bics", "mvns"};
        emit(static_cast<uint16_t>(0x4000 | op << 6 | m << 3 | dn), std::string(NAMES[op]) + " " + R(dn) + ", " + R(m));
    }
    void msr(int n, uint32_t sysm, const char* name) {
        emitWide(static_cast<uint16_t>(0xF380 | n), static_cast<uint16_t>(0x8800 | sysm),
                 std::string("msr ") + name + ", " + R(n));
    }
    void mrs(int d, uint32_t sysm, const char* name) {
        emitWide(0xF3EF, static_cast<uint16_t>(0x8000 | d << 8 | sysm), "mrs " + R(d) + ", " + name);
    }

    // The registers an item may use: in the handler only those the
    // exception return restores, so that the code it interrupts runs on.
    int lo() { return inHandler() ? static_cast<int>(rng_.below(4)) : rng_.low(); }
    uint32_t stackValue() { return STACK_LO + 4 * rng_.below(STACK_SPAN / 4); }
    // The main stack while Thread mode runs on the process stack: apart, so
    // that the handler's pushes leave the process stack's frame alone.
    uint32_t mainStackValue() { return process_ && mix_.exceptions ? HANDLER_STACK_LO + 4 * rng_.below(STACK_SPAN / 4)
                                                                   : stackValue(); }
    uint32_t randomFlags() { return (rng_.next() & 0xF0000000) | (rng_.next() & 0x07FFFFFF); }

    // A target for a branch: an item of this segment near `from` (not
    // `from` itself, which would loop on itself), or its end.
    Target near(int from, int reach) {
        const int n = plannedItems();
        int t;
        do
            t = std::clamp(from + rng_.range(-reach, reach), 0, n);
        while (t == from && n > 0);
        return {seg_, t};
    }
    // An item of any thread segment, or its end.
    Target anywhere() {
        std::vector<int> threads;
        for (size_t i = 0; i < p_->segments.size(); ++i)
            if (!p_->segments[i].handler)
                threads.push_back(static_cast<int>(i));
        const int s = threads[rng_.below(static_cast<uint32_t>(threads.size()))];
        const int count = planned_[static_cast<size_t>(s)];
        return {s, static_cast<int>(rng_.below(static_cast<uint32_t>(count + 1)))};
    }
    int plannedItems() { return planned_[static_cast<size_t>(seg_)]; }
    int current() { return static_cast<int>(seg().items.size()) - 1; }

    void item(Cls c) {
        seg().items.emplace_back();
        switch (c) {
        case Alu: genAlu(); break;
        case Shift: genShift(); break;
        case Carry: genCarry(); break;
        case SetValue: setRegister(inHandler() ? lo() : rng_.pick(FREE), interesting(rng_)); break;
        case Flags: genFlags(); break;
        case HiReg: genHiReg(); break;
        case LoadStore: genLoadStore(); break;
        case Multiple: genMultiple(); break;
        case Stack: genStack(); break;
        case Branch: genBranch(); break;
        case Indirect: genIndirect(); break;
        case System: genSystem(); break;
        case Pend: genPend(); break;
        case Rewrite: genRewrite(); break;
        case CLASSES: break;
        }
    }

    void genAlu() {
        const int d = lo(), n = lo(), m = lo();
        switch (rng_.below(6)) {
        case 0: {
            static const char* const NAMES[3] = {"lsls", "lsrs", "asrs"};
            const int op = rng_.range(0, 2);
            const uint32_t k = rng_.chance(40) ? rng_.pick({0u, 1u, 31u}) : rng_.below(32);
            emit(static_cast<uint16_t>(op << 11 | k << 6 | m << 3 | d),
                 std::string(NAMES[op]) + " " + R(d) + ", " + R(m) + ", #" + std::to_string(k));
            break;
        }
        case 1: {
            static const char* const NAMES[4] = {"adds", "subs", "adds", "subs"};
            const int op = rng_.range(0, 3);
            const int x = lo();
            emit(static_cast<uint16_t>(0x1800 | op << 9 | x << 6 | n << 3 | d),
                 std::string(NAMES[op]) + " " + R(d) + ", " + R(n) + ", " + (op < 2 ? R(x) : "#" + std::to_string(x)));
            break;
        }
        case 2: {
            static const char* const NAMES[4] = {"movs", "cmp", "adds", "subs"};
            const int op = rng_.range(0, 3);
            const uint32_t imm = rng_.chance(30) ? rng_.pick({0u, 1u, 0x7Fu, 0x80u, 0xFFu}) : rng_.below(256);
            emit(static_cast<uint16_t>(0x2000 | op << 11 | d << 8 | imm),
                 std::string(NAMES[op]) + " " + R(d) + ", #" + std::to_string(imm));
            break;
        }
        case 3:
        case 4:
            alu(rng_.range(0, 15), d, m);
            break;
        default: {
            static const uint16_t OPS[7] = {0xB200, 0xB240, 0xB280, 0xB2C0, 0xBA00, 0xBA40, 0xBAC0};
            static const char* const NAMES[7] = {"sxth", "sxtb", "uxth", "uxtb", "rev", "rev16", "revsh"};
            const int k = rng_.range(0, 6);
            emit(static_cast<uint16_t>(OPS[k] | m << 3 | d), std::string(NAMES[k]) + " " + R(d) + ", " + R(m));
            break;
        }
        }
    }

    // A shift or rotation by a register holding an amount that matters.
    void genShift() {
        static const int OPS[4] = {2, 3, 4, 7};  // LSLS, LSRS, ASRS, RORS
        const int dn = lo(), s = rng_.chance(15) ? dn : lo();
        if (rng_.chance(50))
            setRegister(dn, interesting(rng_));
        setRegister(s, shiftAmount(rng_));
        alu(rng_.pick(OPS), dn, s);
    }

    // ADCS or SBCS with operands and the carry in set.
    void genCarry() {
        const int a = lo(), b = lo();
        int f;
        do
            f = lo();
        while (f == a || f == b);
        setRegister(a, interesting(rng_));
        setRegister(b, interesting(rng_));
        loadValue(f, randomFlags());
        msr(f, 0, "apsr_nzcvq");
        alu(rng_.chance(50) ? 5 : 6, a, b);
    }

    void genFlags() {
        const int n = lo(), m = lo();
        switch (rng_.below(4)) {
        case 0:
            alu(rng_.pick({8, 10, 11}), n, m);  // TST, CMP, CMN
            break;
        case 1: {
            const uint32_t imm = rng_.below(256);
            emit(static_cast<uint16_t>(0x2800 | n << 8 | imm), "cmp " + R(n) + ", #" + std::to_string(imm));
            break;
        }
        default: {
            static const char* const NAMES[4] = {"apsr_nzcvq", "iapsr_nzcvq", "eapsr_nzcvq", "xpsr_nzcvq"};
            const uint32_t sysm = rng_.below(4);
            loadValue(n, randomFlags());
            msr(n, sysm, NAMES[sysm]);
            break;
        }
        }
    }

    void genHiReg() {
        const int d = rng_.pick(FREE), m = rng_.pick(FREE);
        switch (rng_.below(5)) {
        case 0:
            movHi(d, m);
            break;
        case 1:
            emit(static_cast<uint16_t>(0x4400 | (d & 8) << 4 | m << 3 | (d & 7)), "add " + R(d) + ", " + R(m));
            break;
        case 2: {
            // CMP (high registers): at least one high, SP allowed.
            int n = d, k = m;
            if (n < 8 && k < 8)
                (rng_.chance(50) ? n : k) = rng_.chance(20) ? 13 : rng_.range(8, 12);
            emit(static_cast<uint16_t>(0x4500 | (n & 8) << 4 | k << 3 | (n & 7)), "cmp " + R(n) + ", " + R(k));
            break;
        }
        default: {
            // PC or SP as the source.
            const int src = rng_.chance(50) ? 15 : 13;
            const bool add = rng_.chance(50);
            emit(static_cast<uint16_t>((add ? 0x4400 : 0x4600) | (d & 8) << 4 | src << 3 | (d & 7)),
                 std::string(add ? "add " : "mov ") + R(d) + ", " + R(src));
            break;
        }
        }
    }

    void genLoadStore() {
        const int t = lo(), b = lo();
        if (rng_.chance(50)) {
            // Immediate offset: STR, LDR, STRB, LDRB, STRH, LDRH.
            static const uint16_t OPS[6] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
            static const char* const NAMES[6] = {"str", "ldr", "strb", "ldrb", "strh", "ldrh"};
            static const uint32_t SIZES[6] = {4, 4, 1, 1, 2, 2};
            const int k = rng_.range(0, 5);
            const uint32_t imm = rng_.below(32), offset = imm * SIZES[k];
            const uint32_t address = (DATA + rng_.below(DATA_SPAN)) & ~(SIZES[k] - 1);
            loadValue(b, address - offset);
            emit(static_cast<uint16_t>(OPS[k] | imm << 6 | b << 3 | t),
                 std::string(NAMES[k]) + " " + R(t) + ", [" + R(b) + ", #" + std::to_string(offset) + "]");
            return;
        }
        // Register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH.
        static const char* const NAMES[8] = {"str", "strh", "strb", "ldrsb", "ldr", "ldrh", "ldrb", "ldrsh"};
        static const uint32_t SIZES[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const int k = rng_.range(0, 7);
        const int m = rng_.chance(10) ? b : lo();
        const uint32_t address = (DATA + rng_.below(DATA_SPAN)) & ~3u;
        if (m == b) {
            loadValue(b, address / 2);  // the address is r[b] + r[b]
        } else {
            const uint32_t offset = rng_.chance(50) ? rng_.below(256) : static_cast<uint32_t>(rng_.range(-256, 255));
            const uint32_t a = (address + (rng_.chance(30) ? rng_.below(4) : 0)) & ~(SIZES[k] - 1);
            loadValue(b, a - offset);
            setRegister(m, offset);
        }
        emit(static_cast<uint16_t>(0x5000 | k << 9 | m << 6 | b << 3 | t),
             std::string(NAMES[k]) + " " + R(t) + ", [" + R(b) + ", " + R(m) + "]");
    }

    // LDM and STM with writeback, the base in the list only where ARM
    // defines it: STM storing it as the lowest register, LDM loading it
    // (then without writeback).
    void genMultiple() {
        const int b = lo();
        uint32_t regs = rng_.below(255) + 1;
        const bool store = rng_.chance(50);
        if (store && ((regs >> b) & 1) && (regs & ((1u << b) - 1))) {
            if (rng_.chance(50))
                regs &= ~(1u << b);
            else
                regs &= ~((1u << b) - 1);
            if (!regs)
                regs = 1u << b;
        }
        loadValue(b, DATA + 4 * rng_.below(DATA_SPAN / 4));
        const bool writeback = store || !((regs >> b) & 1);
        emit(static_cast<uint16_t>((store ? 0xC000 : 0xC800) | b << 8 | regs),
             std::string(store ? "stm " : "ldm ") + R(b) + (writeback ? "!, " : ", ") + list(regs));
    }

    // SP set (mov sp, rX), then what uses it: PUSH, POP, SP-relative loads
    // and stores, ADD and SUB SP, ADD (SP plus immediate or register).
    void setSp() {
        const int x = lo();
        loadValue(x, stackValue());
        movHi(13, x);
    }
    void genStack() {
        setSp();
        if (rng_.chance(40)) {
            const bool add = rng_.chance(50);
            const uint32_t k = rng_.below(add ? 0x41 : 0x80);
            emit(static_cast<uint16_t>(0xB000 | (add ? 0 : 0x80) | k), std::string(add ? "add" : "sub") + " sp, #" +
                                                                             std::to_string(k * 4));
        }
        for (int ops = rng_.range(1, 3); ops > 0; --ops) {
            const int t = lo();
            switch (rng_.below(7)) {
            case 0: {
                const uint32_t regs = rng_.below(512);  // bit 8 is LR
                const uint32_t shown = (regs & 0xFF) | ((regs & 0x100) << 6);
                emit(static_cast<uint16_t>(0xB400 | (regs ? regs : 1)), "push " + list(regs ? shown : 1));
                break;
            }
            case 1: {
                const uint32_t regs = rng_.below(255) + 1;
                emit(static_cast<uint16_t>(0xBC00 | regs), "pop " + list(regs));
                break;
            }
            case 2:
            case 3: {
                const bool ld = rng_.chance(50);
                const uint32_t imm = rng_.below(256);
                emit(static_cast<uint16_t>((ld ? 0x9800 : 0x9000) | t << 8 | imm),
                     std::string(ld ? "ldr " : "str ") + R(t) + ", [sp, #" + std::to_string(imm * 4) + "]");
                break;
            }
            case 4: {
                const uint32_t imm = rng_.below(256);
                emit(static_cast<uint16_t>(0xA800 | t << 8 | imm), "add " + R(t) + ", sp, #" + std::to_string(imm * 4));
                break;
            }
            case 5:
                if (!mix_.exceptions) {
                    // ADD SP, Rm: an offset that keeps SP in the stack area.
                    loadValue(t, static_cast<uint32_t>(rng_.range(-0x40, 0x40) * 4));
                    emit(static_cast<uint16_t>(0x4485 | t << 3), "add sp, " + R(t));
                    break;
                }
                [[fallthrough]];
            default: {
                const int d = rng_.pick(FREE);
                movHi(d, 13);
                break;
            }
            }
        }
    }

    void genBranch() {
        if (rng_.chance(50))
            genFlags();
        const int here = current();
        switch (rng_.below(4)) {
        case 0:
        case 1: {
            static const char* const CONDS[14] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                                  "vc", "hi", "ls", "ge", "lt", "gt", "le"};
            const int cond = rng_.range(0, 13);
            Ins& in = emit(static_cast<uint16_t>(0xD000 | cond << 8), std::string("b") + CONDS[cond]);
            in.fix = Ins::Fix::Bcond;
            in.target = near(here, 10);
            break;
        }
        case 2: {
            Ins& in = emit(0xE000, "b");
            in.fix = Ins::Fix::B;
            in.target = near(here, 12);
            break;
        }
        default: {
            Ins& in = emitWide(0xF000, 0xF800, "bl");
            in.fix = Ins::Fix::Bl;
            in.target = near(here, plannedItems());
            break;
        }
        }
    }

    // Branches through a register, to any item of any segment: BX, BLX,
    // MOV PC, ADD PC, POP {..., PC}, BX LR, MOV PC, PC.
    void genIndirect() {
        const Target t = anywhere();
        const int x = lo();
        const std::string name = "target";
        switch (rng_.below(7)) {
        case 0:
        case 1: {
            const bool link = rng_.chance(50);
            const int via = rng_.chance(25) ? rng_.range(8, 12) : x;
            loadAddress(x, t, 1, name);
            if (via != x)
                movHi(via, x);
            emit(static_cast<uint16_t>((link ? 0x4780 : 0x4700) | via << 3), std::string(link ? "blx " : "bx ") + R(via));
            break;
        }
        case 2:
            loadAddress(x, t, rng_.below(2), name);
            movHi(15, x);
            break;
        case 3: {
            Literal lit;
            lit.kind = Literal::Kind::Offset;
            lit.target = t;
            lit.value = rng_.below(2);
            lit.item = current();
            lit.index = static_cast<int>(seg().items.back().ins.size()) + 1;
            load(x, lit, "target - (. + 4)");
            emit(static_cast<uint16_t>(0x4487 | x << 3), "add pc, " + R(x));
            break;
        }
        case 4: {
            setSp();
            const uint32_t regs = rng_.below(256);
            int y = lo();
            loadAddress(y, t, 1, name);
            const uint32_t slot = static_cast<uint32_t>(__builtin_popcount(regs));
            emit(static_cast<uint16_t>(0x9000 | y << 8 | slot), "str " + R(y) + ", [sp, #" + std::to_string(slot * 4) + "]");
            emit(static_cast<uint16_t>(0xBD00 | regs), "pop " + list(regs | 0x8000));
            break;
        }
        case 5:
            loadAddress(x, t, 1, name);
            movHi(14, x);
            emit(0x4770, "bx lr");
            break;
        default:
            emit(0x46FF, "mov pc, pc");
            emit(0xDEA5, "udf #0xa5 (skipped)");
            break;
        }
    }

    void genSystem() {
        const int d = inHandler() ? lo() : rng_.pick(FREE);
        const int x = lo();
        switch (rng_.below(9)) {
        case 0:
        case 1: {
            struct Sys {
                uint32_t sysm;
                const char* name;
                bool psr;
            };
            static const Sys SYS[] = {{0, "apsr", true},  {1, "iapsr", true},  {2, "eapsr", true},
                                      {3, "xpsr", true},  {5, "ipsr", true},   {6, "epsr", true},
                                      {7, "iepsr", true}, {8, "msp", false},   {9, "psp", false},
                                      {16, "primask", false}, {20, "control", false}};
            Sys s;
            do
                s = rng_.pick(SYS);
            while (inHandler() && s.psr);  // the reference runs the handler in Thread mode
            mrs(d, s.sysm, s.name);
            break;
        }
        case 2:
            if (!mix_.exceptions) {
                loadValue(x, (rng_.next() & ~1u) | rng_.below(2));
                msr(x, 16, "primask");
            } else {
                emit(0xB662, "cpsie i");
            }
            break;
        case 3:
            if (!mix_.exceptions && rng_.chance(50))
                emit(0xB672, "cpsid i");
            else
                emit(0xB662, "cpsie i");
            break;
        case 4:
            if (!inHandler()) {
                const bool process = rng_.chance(50);
                loadValue(x, process ? stackValue() : mainStackValue());
                msr(x, process ? 9 : 8, process ? "psp" : "msp");
                break;
            }
            [[fallthrough]];
        case 5:
            if (!inHandler() && !mix_.exceptions) {
                // SPSEL only: the Cortex-M0 reference has no unprivileged Thread mode.
                const uint32_t v = rng_.chance(50) ? SPSEL : 0;
                setRegister(x, v);
                msr(x, 20, "control");
                break;
            }
            [[fallthrough]];
        case 6:
            if (rng_.chance(50))
                emit(0xBF00, "nop");
            else
                emit(0xBF40, "sev");
            break;
        case 7: {
            static const uint16_t OPS[3] = {0x8F4F, 0x8F5F, 0x8F6F};
            static const char* const NAMES[3] = {"dsb", "dmb", "isb"};
            const int k = rng_.range(0, 2);
            emitWide(0xF3BF, OPS[k], NAMES[k]);
            break;
        }
        default: {
            // Writes to IPSR and EPSR are ignored.
            static const char* const NAMES[3] = {"ipsr", "epsr", "iepsr"};
            const uint32_t k = rng_.below(3);
            loadValue(x, rng_.next());
            msr(x, 5 + k, NAMES[k]);
            break;
        }
        }
    }

    // Code in RAM run, rewritten by a store (STR, STM or PUSH) and run
    // again: the three halfwords at `slot`, two of which (from the first
    // word boundary) the store replaces with two others.
    //       ldr a, =slot rounded up to a word; ldr v, =the new halfwords
    //       movs c, #0
    // slot: three instructions that write k
    //       cmp c, #0; bne done; movs c, #1
    //       the store; dsb; isb; b slot
    // done:
    void genRewrite() {
        if (!fwemu::chip::inRam(seg().base) || mix_.exceptions) {
            genAlu();  // flash is not written, and a frame could land on the code
            return;
        }
        int regs[4];  // a, v, c, k: four different registers
        for (int i = 0; i < 4; ++i) {
            bool again;
            do {
                regs[i] = rng_.low();
                again = false;
                for (int j = 0; j < i; ++j)
                    again |= regs[j] == regs[i];
            } while (again);
        }
        const int a = regs[0], v = regs[1], c = regs[2], k = regs[3];
        auto writeK = [&] {
            static const uint16_t OPS[3] = {0x2000, 0x3000, 0x3800};  // MOVS, ADDS, SUBS (8-bit immediate)
            static const char* const NAMES[3] = {"movs", "adds", "subs"};
            const int op = rng_.range(0, 2);
            const uint32_t imm = rng_.below(256);
            return std::pair{static_cast<uint16_t>(OPS[op] | k << 8 | imm),
                             std::string(NAMES[op]) + " " + R(k) + ", #" + std::to_string(imm)};
        };
        const auto first = writeK(), second = writeK();
        Literal slot;
        slot.kind = Literal::Kind::Aligned;
        slot.item = current();
        slot.index = 3;
        load(a, slot, "slot rounded up to a word");
        loadValue(v, static_cast<uint32_t>(first.first) | static_cast<uint32_t>(second.first) << 16).text +=
            " (" + first.second + "; " + second.second + ")";
        emit(static_cast<uint16_t>(0x2000 | c << 8), "movs " + R(c) + ", #0");
        for (int i = 0; i < 3; ++i) {
            const auto [h, text] = writeK();
            emit(h, text + (i == 0 ? " (slot)" : ""));
        }
        emit(static_cast<uint16_t>(0x2800 | c << 8), "cmp " + R(c) + ", #0");
        std::vector<std::pair<uint16_t, std::string>> store;
        switch (rng_.below(3)) {
        case 0:
            store.push_back({static_cast<uint16_t>(0xC000 | a << 8 | 1u << v), "stm " + R(a) + "!, " + list(1u << v)});
            break;
        case 1:
            store.push_back({static_cast<uint16_t>(0x6000 | a << 3 | v), "str " + R(v) + ", [" + R(a) + "]"});
            break;
        default:
            store.push_back({static_cast<uint16_t>(0x3004 | a << 8), "adds " + R(a) + ", #4"});
            store.push_back({static_cast<uint16_t>(0x4685 | a << 3), "mov sp, " + R(a)});
            store.push_back({static_cast<uint16_t>(0xB400 | 1u << v), "push " + list(1u << v)});
            break;
        }
        // bne over: movs, the store, dsb, isb, b (halfwords).
        const uint32_t over = 1 + static_cast<uint32_t>(store.size()) + 2 + 2 + 1;
        emit(static_cast<uint16_t>(0xD100 | ((over * 2 - 2) >> 1)), "bne done");
        emit(static_cast<uint16_t>(0x2001 | c << 8), "movs " + R(c) + ", #1");
        for (const auto& [h, text] : store)
            emit(h, text);
        emitWide(0xF3BF, 0x8F4F, "dsb");
        emitWide(0xF3BF, 0x8F6F, "isb");
        // Back to the slot: from this b, 3 + 2 + store + 4 halfwords after it.
        const int32_t back = -static_cast<int32_t>(2 * (3 + 3 + store.size() + 4 + 1)) - 4 + 2;
        emit(static_cast<uint16_t>(0xE000 | ((back >> 1) & 0x7FF)), "b slot");
    }

    // str of PENDSTSET to the ICSR: SysTick pending.
    void genPend() {
        const int a = lo();
        int b;
        do
            b = lo();
        while (b == a);
        loadValue(a, ICSR);
        loadValue(b, PENDSTSET);
        emit(static_cast<uint16_t>(0x6000 | a << 3 | b), "str " + R(b) + ", [" + R(a) + "] (ICSR PENDSTSET)").pend = true;
    }

    // SysTick counting from the core clock with its interrupt, every few
    // dozen to few hundred cycles.
    void startSysTick() {
        seg().items.emplace_back();
        loadValue(0, SYST_CSR);
        loadValue(1, static_cast<uint32_t>(rng_.range(40, 400)));
        emit(0x6041, "str r1, [r0, #4] (SYST_RVR)");
        emit(0x2100, "movs r1, #0");
        emit(0x6081, "str r1, [r0, #8] (SYST_CVR)");
        emit(0x2107, "movs r1, #7");
        emit(0x6001, "str r1, [r0] (SYST_CSR)");
    }

    // The SysTick handler: low registers only (LR must hold EXC_RETURN),
    // returning by BX LR or by POP {..., PC} after a PUSH {..., LR}.
    void handler(size_t count) {
        const bool pushes = rng_.chance(50);
        const uint32_t regs = rng_.below(256);
        if (pushes) {
            seg().items.emplace_back();
            emit(static_cast<uint16_t>(0xB500 | regs), "push " + list(regs | 0x4000));
        }
        static const Cls BODY[] = {Alu, Alu, Shift, Carry, SetValue, Flags, LoadStore, System, Pend};
        while (seg().items.size() + 1 < count)
            item(rng_.pick(BODY));
        seg().items.emplace_back();
        if (pushes)
            emit(static_cast<uint16_t>(0xBD00 | regs), "pop " + list(regs | 0x8000)).exceptionReturn = true;
        else
            emit(0x4770, "bx lr").exceptionReturn = true;
    }

    uint32_t targetAddress(const Target& t) const {
        const Segment& s = p_->segments[static_cast<size_t>(t.segment)];
        return t.item < static_cast<int>(s.items.size()) ? s.items[static_cast<size_t>(t.item)].ins[0].address : s.end;
    }

    void layout() {
        for (Segment& s : p_->segments) {
            uint32_t a = s.base;
            for (Item& it : s.items)
                for (Ins& in : it.ins) {
                    in.address = a;
                    a += in.wide ? 4 : 2;
                }
            s.end = a;
            s.poolBase = ((a + 3) & ~3u) + 4;
        }
        for (Segment& s : p_->segments) {
            s.bytes.assign(s.poolBase - s.base + 4 * s.pool.size(), 0);
            for (uint32_t a = s.end; a + 1 < s.poolBase; a += 2) {
                s.bytes[a - s.base] = 0xA5;  // UDF: never reached, the program stops at its end
                s.bytes[a - s.base + 1] = 0xDE;
            }
            for (size_t i = 0; i < s.pool.size(); ++i) {
                const Literal& lit = s.pool[i];
                uint32_t v = lit.value;
                if (lit.kind == Literal::Kind::Address)
                    v += targetAddress(lit.target);
                else if (lit.kind == Literal::Kind::Offset)
                    v += targetAddress(lit.target) -
                         (s.items[static_cast<size_t>(lit.item)].ins[static_cast<size_t>(lit.index)].address + 4);
                else if (lit.kind == Literal::Kind::Aligned)
                    v += (s.items[static_cast<size_t>(lit.item)].ins[static_cast<size_t>(lit.index)].address + 3) & ~3u;
                memcpy(&s.bytes[s.poolBase - s.base + 4 * i], &v, 4);
            }
            for (Item& it : s.items)
                for (Ins& in : it.ins) {
                    fix(s, in);
                    const uint32_t o = in.address - s.base;
                    memcpy(&s.bytes[o], &in.h0, 2);
                    if (in.wide)
                        memcpy(&s.bytes[o + 2], &in.h1, 2);
                }
        }
    }

    void fix(const Segment& s, Ins& in) {
        const int32_t off = static_cast<int32_t>(targetAddress(in.target) - (in.address + 4));
        switch (in.fix) {
        case Ins::Fix::None:
            break;
        case Ins::Fix::Literal: {
            const uint32_t at = s.poolBase + 4 * static_cast<uint32_t>(in.literal);
            in.h0 = static_cast<uint16_t>(in.h0 | (at - ((in.address + 4) & ~3u)) / 4);
            break;
        }
        case Ins::Fix::Bcond:
            if (off < -256 || off > 254) {
                in.h0 = 0xBF00;  // out of reach after all
                in.text += " (out of reach: nop)";
            } else {
                in.h0 = static_cast<uint16_t>(in.h0 | ((off >> 1) & 0xFF));
                in.text.append(" ").append(hex(targetAddress(in.target)));
            }
            break;
        case Ins::Fix::B:
            in.h0 = static_cast<uint16_t>(0xE000 | ((off >> 1) & 0x7FF));
            in.text.append(" ").append(hex(targetAddress(in.target)));
            break;
        case Ins::Fix::Bl: {
            const uint32_t u = static_cast<uint32_t>(off);
            const uint32_t sBit = (u >> 24) & 1, i1 = (u >> 23) & 1, i2 = (u >> 22) & 1;
            const uint32_t j1 = (~i1 ^ sBit) & 1, j2 = (~i2 ^ sBit) & 1;
            in.h0 = static_cast<uint16_t>(0xF000 | sBit << 10 | ((u >> 12) & 0x3FF));
            in.h1 = static_cast<uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((u >> 1) & 0x7FF));
            in.text.append(" ").append(hex(targetAddress(in.target)));
            break;
        }
        }
    }

    void initialState() {
        CoreState& s = p_->initial;
        for (int r : FREE)
            s.r[r] = interesting(rng_);
        s.apsr = rng_.next() & 0xF0000000;
        s.primask = mix_.exceptions ? 0 : rng_.below(2);
        s.control = process_ ? SPSEL : 0;
        s.msp = mainStackValue();
        s.psp = stackValue();
        s.r[13] = (s.control & SPSEL) ? s.psp : s.msp;
        s.r[15] = p_->segments[0].base;
        p_->window.resize(WINDOW_SIZE);
        for (uint8_t& b : p_->window)
            b = static_cast<uint8_t>(rng_.next());
    }

    Rng& rng_;
    const Mix& mix_;
    Program* p_ = nullptr;
    int seg_ = 0;
    bool process_ = false;      // Thread mode starts on the process stack
    std::vector<int> planned_;  // each segment's item count, planned before its items are made
};

// ---------------------------------------------------------------------------
// The two cores side by side.

// The architecture's exception entry from Thread mode to the SysTick
// handler: the frame on the stack in use, 8-byte aligned, and the state the
// handler starts in. R0-R3, R12 and the flags are left UNKNOWN by ARM.
struct Entry {
    CoreState after;
    uint32_t frameAddress = 0;
    uint32_t frame[8] = {};
};

Entry entryFrom(const CoreState& s) {
    Entry e;
    const bool process = s.control & SPSEL;
    uint32_t frame = s.r[13] - 32;
    const bool padded = frame & 4;
    if (padded)
        frame -= 4;
    const uint32_t words[8] = {s.r[0], s.r[1],  s.r[2],
                               s.r[3], s.r[12], s.r[14],
                               s.r[15], s.apsr | XPSR_THUMB | (padded ? XPSR_ALIGNED : 0)};
    memcpy(e.frame, words, sizeof words);
    e.frameAddress = frame;
    e.after = s;
    e.after.r[14] = process ? EXC_RETURN_PSP : EXC_RETURN_MSP;
    e.after.r[15] = HANDLER;
    e.after.control = s.control & ~SPSEL;
    if (process)
        e.after.psp = frame;
    else
        e.after.msp = frame;
    e.after.r[13] = e.after.msp;
    return e;
}

struct Bench {
    Panel panel;
    fwemu::Chip chip{panel, [](uint8_t) {}};
    std::unique_ptr<fwemu::ElfImage> image;
    std::unique_ptr<fwemu::Emulator> emu;
    UnicornM0 ref{true};
    std::string error;

    // Figures for the summary line.
    uint64_t programs = 0, instructions = 0, entries = 0, returns = 0;
    uint64_t abandoned = 0;  // entries that abandoned an LDM, STM, PUSH or POP
    bool resetNext = false, wholeRam = true;

    Bench() {
        std::vector<uint8_t> flash(0x400, 0xFF);
        auto word = [&](uint32_t at, uint32_t v) { memcpy(&flash[at], &v, 4); };
        word(0, RAM + RAM_SIZE);
        for (uint32_t v = 1; v < 48; ++v)
            word(4 * v, IDLE | 1);
        word(4 * EXC_SYSTICK, HANDLER | 1);
        flash[IDLE] = 0xFE;  // b .
        flash[IDLE + 1] = 0xE7;
        image = fwemu::ElfImage::fromFlash(flash);
        fwemu::EmulatorConfig config;
        config.passBudget = uint64_t{1} << 62;
        emu = fwemu::Emulator::create(*image, chip, config, error);
        if (!emu)
            return;
        if (!ref.error().empty())
            error = ref.error();
        else
            ref.write(0, flash.data(), static_cast<uint32_t>(flash.size()));
    }

    std::vector<uint8_t> ours(uint32_t address, uint32_t size) const {
        std::vector<uint8_t> v(size);
        emu->debugRead(address, v.data(), size);
        return v;
    }
    std::vector<uint8_t> theirs(uint32_t address, uint32_t size) const {
        std::vector<uint8_t> v(size);
        ref.read(address, v.data(), size);
        return v;
    }
    uint32_t ipsr() const { return emu->coreRegister(XPSR_REG) & 0x3F; }

    // The window after each instruction of a block, ours and the
    // reference's, kept from one block to the next.
    std::vector<uint8_t> ourWindows = std::vector<uint8_t>(size_t{STEP_LIMIT} * WINDOW_SIZE);
    std::vector<uint8_t> theirWindows = std::vector<uint8_t>(size_t{STEP_LIMIT} * WINDOW_SIZE);

    // Both cores in the program's initial state, its code and data in place.
    void load(const Program& p) {
        // A program with a handler may end inside it, SysTick running: the
        // next one starts from a reset chip. The others leave nothing behind
        // that their initial state does not set.
        if (p.segments.back().handler || resetNext) {
            emu->debugReset();
            resetNext = p.segments.back().handler;
            wholeRam = true;
        }
        // The whole RAM alike in both after a reset; from then on only what
        // the programs write and read differs from one to the next.
        if (wholeRam) {
            const std::vector<uint8_t> ram(RAM_SIZE, 0);
            emu->debugWrite(RAM, ram.data(), RAM_SIZE);
            ref.write(RAM, ram.data(), RAM_SIZE);
            wholeRam = false;
        }
        emu->debugWrite(WINDOW, p.window.data(), WINDOW_SIZE);
        ref.write(WINDOW, p.window.data(), WINDOW_SIZE);
        for (const Segment& s : p.segments) {
            emu->debugWrite(s.base, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
            ref.write(s.base, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
        }
        reference::setState(*emu, p.initial);
        ref.setState(p.initial);
    }

    // The reference brought to our core's state after an exception entry or
    // return that both were checked on.
    void syncReference() {
        ref.setState(reference::stateOf(*emu));
        const std::vector<uint8_t> w = ours(WINDOW, WINDOW_SIZE);
        ref.write(WINDOW, w.data(), WINDOW_SIZE);
    }

    // "" when both cores ran the program alike, else what differed first.
    std::string run(const Program& p, const std::string& name);
};

const Ins* instructionAt(const Program& p, uint32_t pc) {
    for (const Segment& s : p.segments)
        for (const Item& it : s.items)
            for (const Ins& in : it.ins)
                if (in.address == pc)
                    return &in;
    return nullptr;
}

bool atAnEnd(const Program& p, uint32_t pc) {
    for (const Segment& s : p.segments)
        if (!s.handler && pc == s.end)
            return true;
    return false;
}

std::string windowDifference(const uint8_t* a, const uint8_t* b, uint32_t base, uint32_t size) {
    if (memcmp(a, b, size) == 0)
        return "";
    for (uint32_t i = 0; i < size; ++i)
        if (a[i] != b[i]) {
            char line[96];
            snprintf(line, sizeof line, "RAM differs at 0x%08x: 0x%02x vs 0x%02x", base + i, a[i], b[i]);
            return line;
        }
    return "";
}
std::string windowDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t base) {
    return windowDifference(a.data(), b.data(), base, static_cast<uint32_t>(std::min(a.size(), b.size())));
}

std::string listing(const Program& p) {
    std::string out;
    for (const Segment& s : p.segments)
        for (const Item& it : s.items)
            for (const Ins& in : it.ins) {
                char line[64];
                if (in.wide)
                    snprintf(line, sizeof line, "  %08x: %04x %04x  ", in.address, in.h0, in.h1);
                else
                    snprintf(line, sizeof line, "  %08x: %04x       ", in.address, in.h0);
                out += line + in.text + "\n";
            }
    return out;
}

// The architecture's return from the handler by `in` (BX LR, or POP with
// PC), from the state before it and the RAM it pops from.
std::string returnFrom(const Ins& in, const CoreState& pre, const std::vector<uint8_t>& window, CoreState& out) {
    auto word = [&](uint32_t a, uint32_t& v) {
        if (a < WINDOW || a + 4 > WINDOW + WINDOW_SIZE)
            return false;
        memcpy(&v, &window[a - WINDOW], 4);
        return true;
    };
    CoreState s = pre;
    uint32_t excReturn = pre.r[14];
    if (in.h0 != 0x4770) {
        uint32_t sp = pre.r[13];
        for (int r = 0; r < 8; ++r)
            if ((in.h0 >> r) & 1) {
                if (!word(sp, s.r[r]))
                    return "the handler's POP reads outside the window";
                sp += 4;
            }
        if (!word(sp, excReturn))
            return "the handler's POP reads outside the window";
        s.r[13] = s.msp = sp + 4;
    }
    if (excReturn != EXC_RETURN_MSP && excReturn != EXC_RETURN_PSP)
        return "the handler returns with " + hex(excReturn) + ", not the EXC_RETURN it was entered with";
    const bool process = excReturn == EXC_RETURN_PSP;
    const uint32_t frame = process ? s.psp : s.msp;
    uint32_t f[8];
    for (int i = 0; i < 8; ++i)
        if (!word(frame + 4 * i, f[i]))
            return "the frame lies outside the window";
    s.r[0] = f[0];
    s.r[1] = f[1];
    s.r[2] = f[2];
    s.r[3] = f[3];
    s.r[12] = f[4];
    s.r[14] = f[5];
    s.r[15] = f[6] & ~1u;
    s.apsr = f[7] & 0xF0000000;
    const uint32_t sp = frame + 32 + ((f[7] & XPSR_ALIGNED) ? 4 : 0);
    if (process) {
        s.psp = sp;
        s.control |= SPSEL;
    } else {
        s.msp = sp;
        s.control &= ~SPSEL;
    }
    s.r[13] = sp;
    out = s;
    return "";
}

// Our core after an exception entry against the architecture's, from
// `from` (the Thread state it was taken in) and the RAM before it.
std::string checkEntry(const CoreState& from, const uint8_t* windowBefore, const CoreState& got, uint32_t gotIpsr,
                       const uint8_t* gotWindow) {
    std::vector<uint8_t> window(windowBefore, windowBefore + WINDOW_SIZE);
    const Entry e = entryFrom(from);
    CoreState expected = e.after;
    // Left UNKNOWN: taken as our core has them.
    for (int r : {0, 1, 2, 3, 12})
        expected.r[r] = got.r[r];
    expected.apsr = got.apsr;
    std::string d = got.differences(expected);
    if (gotIpsr != EXC_SYSTICK)
        d += (d.empty() ? "" : ", ") + std::string("IPSR ") + std::to_string(gotIpsr) + " vs 15";
    if (e.frameAddress < WINDOW || e.frameAddress + 32 > WINDOW + WINDOW_SIZE)
        return "the frame at " + hex(e.frameAddress) + " lies outside the window";
    memcpy(&window[e.frameAddress - WINDOW], e.frame, 32);
    const std::string m = windowDifference(gotWindow, window.data(), WINDOW, WINDOW_SIZE);
    if (!m.empty())
        d += (d.empty() ? "" : ", ") + m + " (frame at " + hex(e.frameAddress) + ")";
    return d.empty() ? "" : "exception entry (ours vs the architecture's): " + d;
}

// An LDM, STM, PUSH or POP that an interrupt abandoned: the frame stacked
// from the state before it (the stacked PC at it, its registers as they
// were), and of its stores only those made before the interrupt: each word
// it writes holds either what it held before or what it stores.
std::string checkAbandoned(const Ins& in, const CoreState& from, const uint8_t* windowBefore, const uint8_t* storedWindow,
                           const CoreState& got, uint32_t gotIpsr, const uint8_t* gotWindow) {
    std::vector<uint8_t> expected(gotWindow, gotWindow + WINDOW_SIZE);
    const uint16_t h = in.h0;
    const int count = __builtin_popcount(h & 0xFF) + ((h & 0xFE00) == 0xB400 && (h & 0x100) ? 1 : 0);
    uint32_t lo = 0, hi = 0;
    if ((h & 0xF800) == 0xC000) {  // STM
        lo = from.r[(h >> 8) & 7];
        hi = lo + 4 * count;
    } else if ((h & 0xFE00) == 0xB400) {  // PUSH
        hi = from.r[13];
        lo = hi - 4 * count;
    }
    for (uint32_t a = WINDOW; a < WINDOW + WINDOW_SIZE; ++a) {
        const uint32_t i = a - WINDOW;
        const bool stored = a >= lo && a < hi && (gotWindow[i] == windowBefore[i] || gotWindow[i] == storedWindow[i]);
        if (!stored)
            expected[i] = windowBefore[i];
    }
    // checkEntry lays the frame over the window before; the stores kept are
    // those made.
    return checkEntry(from, expected.data(), got, gotIpsr, gotWindow);
}

bool abandonedAt(const Ins& in, const CoreState& pre, const CoreState& post, const uint8_t* window) {
    const bool multiple = (in.h0 & 0xF000) == 0xC000 || (in.h0 & 0xF600) == 0xB400;
    if (!multiple)
        return false;
    // The frame lies on the stack in use before the entry (PSP or MSP);
    // its stacked PC, word 6, names the instruction it returns to.
    const uint32_t sp = (pre.control & SPSEL) ? post.psp : post.msp;
    if (sp < WINDOW || sp + 32 > WINDOW + WINDOW_SIZE)
        return false;
    uint32_t pc;
    memcpy(&pc, window + (sp - WINDOW) + 24, 4);
    return pc == pre.r[15];
}

// One instruction as our core ran it.
struct Record {
    const Ins* in = nullptr;
    int step = 0;
    CoreState pre, post;
    uint32_t preIpsr = 0, postIpsr = 0;
};

// Our core runs ahead, one step at a time, until an exception is entered or
// a return from the handler is next; the reference then runs the same
// instructions in one go and each is compared. Entries and returns are
// checked against the architecture, and the reference is brought to our
// core's state after them.
std::string Bench::run(const Program& p, const std::string& name) {
    load(p);
    ++programs;
    if (const std::string d = reference::stateOf(*emu).differences(p.initial); !d.empty())
        return "our core's registers were not set: " + d;
    if (const std::string d = ref.state().differences(p.initial); !d.empty())
        return "the reference's registers were not set: " + d;
    auto failure = [&](const Record& r, const std::string& what) {
        char enc[32] = "";
        if (r.in && r.in->wide)
            snprintf(enc, sizeof enc, "%04x %04x", r.in->h0, r.in->h1);
        else if (r.in)
            snprintf(enc, sizeof enc, "%04x", r.in->h0);
        return name + " program " + std::to_string(programs) + ", step " + std::to_string(r.step) + ", at " +
               hex(r.pre.r[15]) + ": " + (r.in ? std::string(enc) + " `" + r.in->text + "`" : "outside the program") +
               (r.preIpsr ? " (in the handler)" : "") + "\n  " + what + "\n  before: " + r.pre.describe() +
               "\n  program:\n" + listing(p);
    };
    bool pendedInHandler = false;
    int step = 0;
    std::vector<CoreState> states;
    std::vector<uint8_t> blockStart(WINDOW_SIZE);
    for (bool finished = false; !finished && step < STEP_LIMIT;) {
        std::vector<Record> block;
        emu->debugRead(WINDOW, blockStart.data(), WINDOW_SIZE);
        Record next;  // where our core stopped running ahead
        bool atReturn = false;
        while (step < STEP_LIMIT) {
            next = Record{};
            next.step = step;
            next.pre = reference::stateOf(*emu);
            next.preIpsr = ipsr();
            if (next.preIpsr == 0 && atAnEnd(p, next.pre.r[15])) {
                finished = true;
                break;
            }
            next.in = instructionAt(p, next.pre.r[15]);
            if (!next.in)
                return failure(next, "the PC left the program");
            if (next.in->exceptionReturn && next.preIpsr) {
                atReturn = true;
                break;
            }
            const uint64_t ran = emu->instructions();
            std::string fault;
            const auto stop = emu->debugRun(true, true, 0, fault);
            if (stop.kind == fwemu::Emulator::StopKind::Faulted)
                return failure(next, "our core faulted: " + fault);
            if (stop.kind != fwemu::Emulator::StopKind::Step || emu->instructions() != ran + 1)
                return failure(next, "our core's step ran " + std::to_string(emu->instructions() - ran) +
                                         " instructions, not one");
            next.post = reference::stateOf(*emu);
            next.postIpsr = ipsr();
            emu->debugRead(WINDOW, &ourWindows[block.size() * WINDOW_SIZE], WINDOW_SIZE);
            block.push_back(next);
            ++step;
            if (next.postIpsr != next.preIpsr)
                break;
        }

        const uc_err err = ref.run(block.size(), states, {WINDOW, WINDOW_SIZE, theirWindows.data()});
        for (size_t i = 0; i < block.size(); ++i) {
            const Record& r = block[i];
            const uint8_t* const mine = &ourWindows[i * WINDOW_SIZE];
            const uint8_t* const theirs = &theirWindows[i * WINDOW_SIZE];
            if (i >= states.size())
                return failure(r, std::string("the reference did not run it: ") + uc_strerror(err));
            if (r.in->pend && r.preIpsr)
                pendedInHandler = true;
            if (r.postIpsr == r.preIpsr) {
                if (r.in->pend && !r.preIpsr)
                    return failure(r, "SysTick, pended in Thread mode, was not taken after the store");
                if (const std::string d = r.post.differences(states[i]); !d.empty())
                    return failure(r, "after it (ours vs the reference's): " + d);
                if (const std::string m = windowDifference(mine, theirs, WINDOW, WINDOW_SIZE); !m.empty())
                    return failure(r, "after it (ours vs the reference's): " + m);
            } else if (r.preIpsr == 0 && r.postIpsr == EXC_SYSTICK && abandonedAt(*r.in, r.pre, r.post, mine)) {
                // The architecture's restart, which the reference (running
                // each instruction to its end) does not make.
                const uint8_t* const before = i ? &ourWindows[(i - 1) * WINDOW_SIZE] : blockStart.data();
                if (const std::string d = checkAbandoned(*r.in, r.pre, before, theirs, r.post, r.postIpsr, mine);
                    !d.empty())
                    return failure(r, "after it, abandoned: " + d);
                ++entries;
                ++abandoned;
                syncReference();
            } else if (r.preIpsr == 0 && r.postIpsr == EXC_SYSTICK) {
                if (const std::string d = checkEntry(states[i], theirs, r.post, r.postIpsr, mine); !d.empty())
                    return failure(r, "after it: " + d);
                ++entries;
                syncReference();
            } else {
                return failure(r, "IPSR went from " + std::to_string(r.preIpsr) + " to " + std::to_string(r.postIpsr));
            }
            ++instructions;
        }
        if (!atReturn)
            continue;

        // The handler's return, on our core alone.
        const std::vector<uint8_t> before = ours(WINDOW, WINDOW_SIZE);
        CoreState expected;
        if (const std::string why = returnFrom(*next.in, next.pre, before, expected); !why.empty())
            return failure(next, why);
        const uint64_t ran = emu->instructions();
        std::string fault;
        const auto stop = emu->debugRun(true, true, 0, fault);
        if (stop.kind == fwemu::Emulator::StopKind::Faulted)
            return failure(next, "our core faulted: " + fault);
        if (stop.kind != fwemu::Emulator::StopKind::Step || emu->instructions() != ran + 1)
            return failure(next, "our core's step over the return ran " + std::to_string(emu->instructions() - ran) +
                                     " instructions, not one");
        ++step;
        ++instructions;
        ++returns;
        const CoreState post = reference::stateOf(*emu);
        const uint32_t postIpsr = ipsr();
        if (postIpsr == EXC_SYSTICK) {
            // SysTick pending again: taken as soon as the return is done.
            if (const std::string d = checkEntry(expected, before.data(), post, postIpsr, ours(WINDOW, WINDOW_SIZE).data());
                !d.empty())
                return failure(next, "after the return: " + d);
            ++entries;
        } else if (pendedInHandler) {
            return failure(next, "SysTick, pended in its handler, was not taken after the return");
        } else {
            std::string d = post.differences(expected);
            if (postIpsr != 0)
                d += (d.empty() ? "" : ", ") + std::string("IPSR ") + std::to_string(postIpsr) + " vs 0";
            if (!d.empty())
                return failure(next, "exception return (ours vs the architecture's): " + d);
            if (const std::string m = windowDifference(ours(WINDOW, WINDOW_SIZE), before, WINDOW); !m.empty())
                return failure(next, "the return wrote RAM: " + m);
        }
        pendedInHandler = false;
        syncReference();
    }
    const std::string m = windowDifference(ours(RAM, RAM_SIZE), theirs(RAM, RAM_SIZE), RAM);
    if (!m.empty())
        return name + " program " + std::to_string(programs) + ", at its end: " + m + "\n  program:\n" + listing(p);
    return "";
}

// ---------------------------------------------------------------------------

// Each mix: the weight of each class, where its code goes, and how many
// programs.
//   Alu Shift Carry SetValue Flags HiReg LoadStore Multiple Stack Branch Indirect System Pend Rewrite
const Mix MIXES[] = {
    {"data processing", {8, 4, 3, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Mix::Flash, false, 600},
    {"loads and stores", {2, 0, 0, 1, 0, 0, 8, 0, 2, 0, 0, 0, 0, 0}, Mix::Flash, false, 400},
    {"load and store multiple", {1, 0, 0, 1, 0, 0, 1, 6, 4, 0, 0, 0, 0, 2}, Mix::Ram, false, 400},
    {"high registers and SP", {2, 0, 0, 2, 1, 8, 0, 0, 3, 0, 0, 0, 0, 0}, Mix::Flash, false, 400},
    {"branches", {2, 0, 1, 1, 3, 0, 0, 0, 0, 6, 4, 0, 0, 0}, Mix::Both, false, 500},
    {"system", {2, 0, 0, 1, 2, 1, 0, 0, 1, 0, 0, 6, 0, 0}, Mix::Ram, false, 300},
    {"everything, flash", {4, 2, 2, 2, 2, 2, 3, 2, 2, 3, 2, 1, 0, 0}, Mix::Flash, false, 400},
    {"everything, RAM", {4, 2, 2, 2, 2, 2, 3, 2, 2, 3, 2, 1, 0, 1}, Mix::Ram, false, 400},
    {"everything, flash and RAM", {4, 2, 2, 2, 2, 2, 3, 2, 2, 3, 4, 1, 0, 1}, Mix::Both, false, 400},
    {"exceptions and interrupts", {4, 1, 1, 2, 2, 1, 2, 1, 2, 2, 2, 1, 2, 0}, Mix::Both, true, 400},
};

void PrintTo(const Mix& mix, std::ostream* os) { *os << mix.name; }

class Lockstep : public ::testing::TestWithParam<Mix> {};

TEST_P(Lockstep, OurCoreRunsEachInstructionAsTheReferenceOrTheArchitecture) {
    const Mix& mix = GetParam();
    auto bench = std::make_unique<Bench>();
    ASSERT_EQ(bench->error, "");
    // The seed is the mix's name: each mix the same programs at every run.
    uint64_t seed = 14695981039346656037ull;
    for (const char* c = mix.name; *c; ++c)
        seed = (seed ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    Rng rng(seed);
    int failures = 0;
    for (int i = 0; i < mix.programs && failures < 3; ++i) {
        const Program p = Generator(rng, mix).make();
        const std::string d = bench->run(p, mix.name);
        if (!d.empty()) {
            ADD_FAILURE() << d;
            ++failures;
        }
    }
    printf("%s: %llu programs, %llu instructions compared, %llu exception entries (%llu abandoning an LDM, STM, PUSH "
           "or POP) and %llu returns checked\n",
           mix.name, static_cast<unsigned long long>(bench->programs),
           static_cast<unsigned long long>(bench->instructions), static_cast<unsigned long long>(bench->entries),
           static_cast<unsigned long long>(bench->abandoned), static_cast<unsigned long long>(bench->returns));
}

INSTANTIATE_TEST_SUITE_P(Mixes, Lockstep, ::testing::ValuesIn(MIXES), [](const auto& info) {
    std::string n;
    for (const char* c = info.param.name; *c; ++c)
        n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
});


// ---------------------------------------------------------------------------
// Small programs for what the random ones cannot judge.

// A bench with `code` at FLASH_CODE and `handler` at HANDLER, the registers
// set to `state` (the PC at FLASH_CODE).
std::unique_ptr<Bench> benchWith(const std::vector<uint16_t>& code, const std::vector<uint16_t>& handler,
                                 CoreState state) {
    auto bench = std::make_unique<Bench>();
    if (!bench->error.empty())
        return bench;
    Program p;
    for (const auto& [base, halves] : {std::pair{FLASH_CODE, code}, std::pair{HANDLER, handler}}) {
        Segment s;
        s.base = base;
        s.handler = base == HANDLER;
        for (uint16_t h : halves) {
            s.bytes.push_back(static_cast<uint8_t>(h));
            s.bytes.push_back(static_cast<uint8_t>(h >> 8));
        }
        p.segments.push_back(std::move(s));
    }
    p.window.assign(WINDOW_SIZE, 0);
    state.r[15] = FLASH_CODE;
    if (!state.r[13])
        state.r[13] = state.msp = STACK_LO;
    p.initial = state;
    bench->load(p);
    return bench;
}

// SysTick pended again in its own handler is taken as the handler returns,
// before the code it interrupted runs on (ARM chains the two): that code
// has run none of its instructions when the second entry stacks its frame.
TEST(FwemuArchitecture, SysTickPendedInItsHandlerIsTakenBeforeTheInterruptedCodeRunsOn) {
    const std::vector<uint16_t> thread = {
        0x6001,  // 1000: str r1, [r0]   ICSR PENDSTSET: SysTick taken after it
        0x3401,  // 1002: adds r4, #1    where both entries return to
        0x3401,  // 1004: adds r4, #1
        0xE7FE,  // 1006: b .            (a breakpoint)
    };
    const std::vector<uint16_t> handler = {
        0x3501,  // 3000: adds r5, #1    entries
        0x2D01,  // 3002: cmp r5, #1
        0xD104,  // 3004: bne 3010
        0x4626,  // 3006: mov r6, r4     r4 at the first entry
        0x4642,  // 3008: mov r2, r8
        0x464B,  // 300a: mov r3, r9
        0x6013,  // 300c: str r3, [r2]   pended again
        0x4770,  // 300e: bx lr
        0x4627,  // 3010: mov r7, r4     r4 at the second entry
        0x4770,  // 3012: bx lr
    };
    CoreState s;
    s.r[0] = s.r[8] = ICSR;
    s.r[1] = s.r[9] = PENDSTSET;
    s.r[6] = s.r[7] = 0xFFFFFFFF;
    auto bench = benchWith(thread, handler, s);
    ASSERT_EQ(bench->error, "");
    fwemu::Emulator& e = *bench->emu;
    ASSERT_TRUE(e.addBreakpoint(0x1006));
    std::string fault;
    const auto stop = e.debugRun(false, true, 0, fault);
    ASSERT_EQ(stop.kind, fwemu::Emulator::StopKind::Breakpoint) << fault;
    EXPECT_EQ(e.coreRegister(5), 2u) << "SysTick entries";
    EXPECT_EQ(e.coreRegister(6), 0u) << "adds r4 run before the first entry";
    EXPECT_EQ(e.coreRegister(7), 0u) << "adds r4 run between the return and the second entry";
    EXPECT_EQ(e.coreRegister(4), 2u);
}

// A single step over the handler's return ends at the instruction it
// returns to, which has not run yet.
TEST(FwemuArchitecture, AStepOverAnExceptionReturnEndsWhereItReturns) {
    struct Case {
        const char* name;
        std::vector<uint16_t> handler;  // its last instruction returns
    };
    const Case CASES[] = {
        {"bx lr", {0x4770}},
        {"pop {r4, pc}", {0xB510, 0x2400, 0xBD10}},  // push {r4, lr}; movs r4, #0; pop {r4, pc}
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        CoreState s;
        s.r[0] = ICSR;
        s.r[1] = PENDSTSET;
        auto bench = benchWith({0x6001, 0x3401, 0x3401, 0xE7FE}, c.handler, s);
        ASSERT_EQ(bench->error, "");
        fwemu::Emulator& e = *bench->emu;
        std::string fault;
        for (size_t i = 0; i < c.handler.size(); ++i)  // the store (and the entry), the handler up to its return
            ASSERT_EQ(e.debugRun(true, true, 0, fault).kind, fwemu::Emulator::StopKind::Step) << fault;
        ASSERT_EQ(e.coreRegister(15), HANDLER + 2 * (c.handler.size() - 1));
        const uint64_t ran = e.instructions();
        ASSERT_EQ(e.debugRun(true, true, 0, fault).kind, fwemu::Emulator::StopKind::Step) << fault;
        EXPECT_EQ(e.coreRegister(15), 0x1002u);
        EXPECT_EQ(e.coreRegister(4), 0u) << "the instruction returned to has run";
        EXPECT_EQ(e.instructions(), ran + 1);
        EXPECT_EQ(bench->ipsr(), 0u);
    }
}

// Code that runs straight off the end of RAM or flash faults where the
// next fetch would be, and the instruction count is the instructions run,
// whether the run is stepped or not.
TEST(FwemuArchitecture, RunningOffTheEndOfAMemoryFaultsAfterItsLastInstruction) {
    struct Case {
        const char* name;
        uint32_t last;  // the last halfword of the memory
    };
    const Case CASES[] = {{"RAM", RAM + RAM_SIZE - 2}, {"flash", fwemu::chip::FLASH_SIZE - 2}};
    for (const Case& c : CASES) {
        for (const bool stepped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stepped ? ", stepped" : ", run"));
            auto bench = benchWith({}, {}, CoreState{});
            ASSERT_EQ(bench->error, "");
            fwemu::Emulator& e = *bench->emu;
            const uint16_t movs[2] = {0x0000, 0x0000};  // movs r0, r0
            ASSERT_TRUE(e.debugWrite(c.last - 2, reinterpret_cast<const uint8_t*>(movs), 4));
            e.setCoreRegister(15, c.last - 2);
            const uint64_t ran = e.instructions();
            std::string fault;
            fwemu::Emulator::DebugStop stop;
            do
                stop = e.debugRun(stepped, true, 0, fault);
            while (stop.kind == fwemu::Emulator::StopKind::Step);
            EXPECT_EQ(stop.kind, fwemu::Emulator::StopKind::Faulted);
            EXPECT_EQ(fault, "firmware fault: instruction fetch from unmapped memory at PC " + hex(c.last + 2) +
                                 ", address " + hex(c.last + 2));
            EXPECT_EQ(e.instructions() - ran, 2u);
        }
    }
}

// SP's bits 1:0 read as zero whatever is written to it. (The reference
// keeps them, so the random programs write only word-aligned values.)
TEST(FwemuArchitecture, WritesToTheStackPointersIgnoreTheirLowTwoBits) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        int reg;  // 13, or our core's MSP (17) or PSP (18) register number
    };
    const Case CASES[] = {
        {"mov sp, r0", {0x4685}, 13},
        {"add sp, r1", {0x448D}, 13},
        {"msr msp, r0", {0xF380, 0x8808}, 17},
        {"msr psp, r0", {0xF380, 0x8809}, 18},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        CoreState s;
        s.r[0] = STACK_LO + 3;
        s.r[1] = 0x11;
        s.r[13] = s.msp = STACK_LO;
        auto bench = benchWith(c.code, {}, s);
        ASSERT_EQ(bench->error, "");
        std::string fault;
        ASSERT_EQ(bench->emu->debugRun(true, true, 0, fault).kind, fwemu::Emulator::StopKind::Step) << fault;
        const uint32_t expected = c.reg == 13 && c.code[0] == 0x448D ? STACK_LO + 0x10 : STACK_LO;
        EXPECT_EQ(bench->emu->coreRegister(c.reg), expected);
    }
}

// CONTROL.nPRIV: without ARM's unprivileged Thread mode the bit reads as
// zero; with it, Thread mode once unprivileged can no longer mask
// interrupts with MSR PRIMASK. Either is a Cortex-M0+; a bit that reads
// back as set and changes nothing is neither.
TEST(FwemuArchitecture, ThreadModePrivilegeIsAbsentOrEnforced) {
    const std::vector<uint16_t> code = {
        0xF380, 0x8814,  // msr control, r0 (r0 = 1: nPRIV)
        0xF381, 0x8810,  // msr primask, r1 (r1 = 1)
        0xF3EF, 0x8214,  // mrs r2, control
        0xF3EF, 0x8310,  // mrs r3, primask
    };
    CoreState s;
    s.r[0] = 1;
    s.r[1] = 1;
    auto bench = benchWith(code, {}, s);
    ASSERT_EQ(bench->error, "");
    std::string fault;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(bench->emu->debugRun(true, true, 0, fault).kind, fwemu::Emulator::StopKind::Step) << fault;
    const uint32_t control = bench->emu->coreRegister(2), primask = bench->emu->coreRegister(3);
    EXPECT_TRUE((control & 1) == 0 || primask == 0)
        << "CONTROL reads " << hex(control) << " and PRIMASK " << hex(primask) << " after MSR CONTROL, #1";
}

// Encodings ARM leaves unpredictable: our core refuses each before it has
// any effect (a HardFault, with the line, at its PC).
TEST(FwemuRefusals, UnpredictableEncodingsAreRefusedBeforeTheyAct) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
    };
    const Case CASES[] = {
        {"push {}", {0xB400}},
        {"pop {}", {0xBC00}},
        {"stm r0!, {}", {0xC000}},
        {"ldm r0!, {}", {0xC800}},
        {"stm r1!, {r0, r1}: the base stored after a lower register", {0xC103}},
        {"stm r7!, {r0, r7}", {0xC781}},
        {"cmp r1, r2 in the high-register encoding", {0x4511}},
        {"cmp r8, pc", {0x45F8}},
        {"cmp pc, r8", {0x45C7}},
        {"add pc, pc", {0x44FF}},
        {"blx pc", {0x47F8}},
        {"bx r0 with bits 2:0 set", {0x4701}},
        {"blx r1 with bit 0 set", {0x4789}},
        {"msr msp, sp", {0xF38D, 0x8808}},
        {"msr msp, pc", {0xF38F, 0x8808}},
        {"mrs sp, msp", {0xF3EF, 0x8D08}},
        {"mrs pc, msp", {0xF3EF, 0x8F08}},
        {"msr of a special register ARMv6-M lacks (SYSm 4)", {0xF380, 0x8804}},
        {"msr basepri (ARMv7-M's)", {0xF380, 0x8811}},
        {"mrs faultmask (ARMv7-M's)", {0xF3EF, 0x8013}},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        CoreState s;
        s.r[0] = DATA;
        s.r[1] = DATA + 0x40;
        s.r[7] = DATA + 0x80;
        s.r[8] = 0x1234;
        auto bench = benchWith(c.code, {}, s);
        ASSERT_EQ(bench->error, "");
        const CoreState before = reference::stateOf(*bench->emu);
        const std::vector<uint8_t> window = bench->ours(WINDOW, WINDOW_SIZE);
        std::string fault;
        EXPECT_EQ(bench->emu->debugRun(true, true, 0, fault).kind, fwemu::Emulator::StopKind::Faulted);
        EXPECT_EQ(fault, "firmware fault: unpredictable instruction: HardFault at PC 0x00001000");
        EXPECT_EQ(reference::stateOf(*bench->emu).differences(before), "");
        EXPECT_EQ(windowDifference(bench->ours(WINDOW, WINDOW_SIZE), window, WINDOW), "");
    }
}

// Encodings the Cortex-M0+ does not have: our core refuses them, and so
// does the reference, but for the few its decoder lets through on any core
// (CBZ, CBNZ, IT and SETEND run on its Cortex-M0 too): there our core
// alone is the judge.
TEST(FwemuRefusals, UndefinedEncodingsAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        const char* line;
        bool referenceRefuses;
    };
    const char* const UNDEFINED = "firmware fault: undefined instruction: HardFault at PC 0x00001000";
    const char* const COPROCESSOR = "firmware fault: coprocessor instruction: HardFault at PC 0x00001000";
    const Case CASES[] = {
        {"udf #0", {0xDE00}, UNDEFINED, true},
        {"udf.w #0", {0xF7F0, 0xA000}, UNDEFINED, true},
        {"ldr.w r0, [r1]", {0xF8D1, 0x0000}, UNDEFINED, true},
        {"movw r0, #0", {0xF240, 0x0000}, UNDEFINED, true},
        {"sdiv r0, r1, r2", {0xFB91, 0xF0F2}, UNDEFINED, true},
        {"nop.w", {0xF3AF, 0x8000}, UNDEFINED, true},
        {"ldrex r0, [r1]", {0xE851, 0x0F00}, UNDEFINED, true},
        {"rev variant 2 (no such instruction)", {0xBA88}, UNDEFINED, true},
        {"cdp p0, ...", {0xEE00, 0x0000}, COPROCESSOR, true},
        {"mcrr p0, ...", {0xEC40, 0x0000}, COPROCESSOR, true},
        {"cbz r0", {0xB100}, UNDEFINED, false},
        {"cbnz r0", {0xB900}, UNDEFINED, false},
        {"it eq", {0xBF08}, UNDEFINED, false},
        {"setend be", {0xB658}, UNDEFINED, false},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        CoreState s;
        s.r[1] = DATA;
        s.r[2] = 3;
        auto bench = benchWith(c.code, {}, s);
        ASSERT_EQ(bench->error, "");
        std::string fault;
        EXPECT_EQ(bench->emu->debugRun(true, true, 0, fault).kind, fwemu::Emulator::StopKind::Faulted);
        EXPECT_EQ(fault, c.line);
        if (c.referenceRefuses) {
            EXPECT_NE(bench->ref.step(), UC_ERR_OK) << "the reference ran it, to " << hex(bench->ref.state().r[15]);
        }
    }
}

}  // namespace
