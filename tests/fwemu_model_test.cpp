// The emulator's models of straight-line Thumb code (the one that tracks
// unknown values, the decoded blocks) against the CPU library itself and
// each other: random blocks of each instruction class run on all from the same
// registers, then registers, flags, RAM, the next PC and the count of flash
// data reads compared; the bounds on a block's accesses against the
// addresses it really uses; and whole runs of the firmware and the test
// images with the model against the same runs done store by store.
#include <gtest/gtest.h>
#include <string.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "fwemu/thumb_eval.h"
#include "fwemu/thumb_program.h"
#include "machines/firmware_machine.h"

namespace {

using fwemu::ThumbRun;
using fwemu::ThumbState;

constexpr uint32_t CODE = 0x00001000;   // in flash
constexpr uint32_t TABLE = 0x00002000;  // flash data the blocks read
constexpr uint32_t RAM = 0x10000000;
constexpr uint32_t RAM_SIZE = 0x8000;
constexpr uint32_t FLAGS = 0xF0000000;

// r4 holds a small word offset, r6 a RAM address, r7 the flash table: the
// blocks address memory through them and never write them (except as the
// write-back base of LDM/STM on r6). Results go to r0-r3 and r5.
const int DEST[] = {0, 1, 2, 3, 5};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}
    uint32_t bits(int n) { return static_cast<uint32_t>(rng_()) & ((1u << n) - 1); }
    uint32_t word() { return static_cast<uint32_t>(rng_()); }
    int dest() { return DEST[bits(16) % 5]; }
    // A register list of some of DEST (perhaps none).
    uint32_t destList() {
        uint32_t list = 0;
        for (int r : DEST)
            if (bits(1))
                list |= 1u << r;
        return list;
    }
    int any() { return static_cast<int>(bits(3)); }
    // A word whose low byte is often a small or an edge-case shift amount.
    uint32_t value() {
        switch (bits(3)) {
        case 0: return bits(6);
        case 1: return 0x80000000u | bits(5);
        case 2: return (word() & 0xFFFFFF00u) | (bits(1) ? 32 : 31);
        case 3: return 0xFFFFFFFFu - bits(2);
        default: return word();
        }
    }

private:
    std::mt19937 rng_;
};

enum class Kind { Shifts, AddSub, Immediate, Alu, HighRegisters, Extends, Memory, Multiple, Stack, Literal };

struct Block {
    std::vector<uint16_t> code;
    int instructions = 0;
};

void emit(Block& b, uint32_t h) {
    b.code.push_back(static_cast<uint16_t>(h));
    ++b.instructions;
}

void instruction(Generator& g, Kind k, Block& b) {
    switch (k) {
    case Kind::Shifts:
        emit(b, g.bits(2) % 3 << 11 | g.bits(5) << 6 | g.any() << 3 | g.dest());
        break;
    case Kind::AddSub:
        emit(b, 0x1800 | g.bits(2) << 9 | g.any() << 6 | g.any() << 3 | g.dest());
        break;
    case Kind::Immediate: {
        const uint32_t op = g.bits(2);
        emit(b, 0x2000 | op << 11 | (op == 1 ? g.any() : g.dest()) << 8 | g.bits(8));
        break;
    }
    case Kind::Alu: {
        const uint32_t op = g.bits(4);
        const bool writes = op != 0x8 && op != 0xA && op != 0xB;
        emit(b, 0x4000 | op << 6 | g.any() << 3 | (writes ? g.dest() : g.any()));
        break;
    }
    case Kind::HighRegisters: {
        // ADD and MOV into r0-r3, r5, r8-r12 from r0-r12; CMP with a high register.
        const int highs[] = {8, 9, 10, 11, 12};
        const uint32_t op = g.bits(2) % 3;
        int rd = g.bits(1) ? highs[g.bits(8) % 5] : g.dest();
        int rm = g.bits(1) ? highs[g.bits(8) % 5] : g.any();
        if (op == 1 && rd < 8 && rm < 8)
            rm = 8;
        emit(b, 0x4400 | op << 8 | (rd & 8) << 4 | rm << 3 | (rd & 7));
        break;
    }
    case Kind::Extends:
        if (g.bits(1))
            emit(b, 0xB200 | g.bits(2) << 6 | g.any() << 3 | g.dest());
        else
            emit(b, 0xBA00 | (g.bits(1) ? 3u : g.bits(1)) << 6 | g.any() << 3 | g.dest());
        break;
    case Kind::Memory: {
        // Immediate and register offsets from r6 (stores and loads) and r7 (loads).
        const bool flash = g.bits(1);
        const int base = flash ? 7 : 6;
        switch (g.bits(2)) {
        case 0: {  // word, byte or halfword, immediate offset
            const uint32_t forms[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
            uint32_t f = forms[g.bits(8) % 6];
            if (flash)
                f |= 0x0800;  // the load of the pair
            const uint32_t size = f < 0x7000 ? 4 : f < 0x8000 ? 1 : 2;
            const uint32_t imm = g.bits(5);
            emit(b, f | imm << 6 | base << 3 | g.dest());
            (void)size;
            break;
        }
        case 1: {  // register offset, r4 the index
            uint32_t op = g.bits(3);
            if (flash && op < 3)
                op += 4;
            emit(b, 0x5000 | op << 9 | 4 << 6 | base << 3 | g.dest());
            break;
        }
        case 2:  // SP-relative
            emit(b, (g.bits(1) ? 0x9800u : 0x9000u) | static_cast<uint32_t>(g.dest()) << 8 | g.bits(4));
            break;
        default:  // ADR, ADD Rd, SP
            emit(b, (g.bits(1) ? 0xA000u : 0xA800u) | static_cast<uint32_t>(g.dest()) << 8 | g.bits(8));
            break;
        }
        break;
    }
    case Kind::Multiple: {
        const uint32_t list = g.destList();
        emit(b, (g.bits(1) ? 0xC800u : 0xC000u) | 6u << 8 | (list ? list : 1));
        break;
    }
    case Kind::Stack: {
        const uint32_t list = g.destList();
        switch (g.bits(2)) {
        case 0: emit(b, 0xB400 | (list ? list : 2) | g.bits(1) << 8); break;  // PUSH, with LR or not
        case 1: emit(b, 0xBC00 | (list ? list : 1)); break;       // POP
        case 2: emit(b, 0xB000 | g.bits(3)); break;              // ADD SP
        default: emit(b, 0xB080 | g.bits(3)); break;             // SUB SP
        }
        break;
    }
    case Kind::Literal:
        emit(b, 0x4800 | static_cast<uint32_t>(g.dest()) << 8 | g.bits(4));
        break;
    }
}

struct Outcome {
    uint32_t r[15];
    uint32_t flags;
    uint32_t pc;
    uint32_t flashReads;
    std::vector<uint8_t> ram;
};

class Core {
public:
    Core() {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
        EXPECT_EQ(uc_mem_map(uc_, 0, 0x40000, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc_, RAM, RAM_SIZE, UC_PROT_ALL), UC_ERR_OK);
        uc_hook h;
        uc_hook_add(
            uc_, &h, UC_HOOK_MEM_READ,
            reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* u) {
                ++*static_cast<uint32_t*>(u);
            }),
            &reads_, 0, 0x3FFFF);
    }
    ~Core() { uc_close(uc_); }
    uc_engine* uc() { return uc_; }

    Outcome run(const Block& b, const uint32_t* regs, uint32_t flags) {
        uc_ctl_remove_cache(uc_, 0, 0x40000);
        uc_mem_write(uc_, CODE, b.code.data(), b.code.size() * 2);
        const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                           UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
        for (int i = 0; i < 15; ++i)
            uc_reg_write(uc_, ids[i], &regs[i]);
        uint32_t xpsr = flags | 1u << 24;
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        reads_ = 0;
        EXPECT_EQ(uc_emu_start(uc_, CODE | 1, 0xFFFFFFFF, 0, static_cast<size_t>(b.instructions)), UC_ERR_OK);
        Outcome o;
        for (int i = 0; i < 15; ++i)
            uc_reg_read(uc_, ids[i], &o.r[i]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
        o.flags = xpsr & FLAGS;
        uc_reg_read(uc_, UC_ARM_REG_PC, &o.pc);
        o.flashReads = reads_;
        o.ram.resize(RAM_SIZE);
        uc_mem_read(uc_, RAM, o.ram.data(), RAM_SIZE);
        return o;
    }

private:
    uc_engine* uc_ = nullptr;
    uint32_t reads_ = 0;
};

// RAM and flash as the core had them before the block.
class Memory final : public fwemu::ThumbMemory {
public:
    Memory(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& ram) : flash_(flash), ram_(ram) {}
    bool peek(uint32_t a, unsigned size, uint32_t& v) override {
        v = 0;
        if (a + size <= flash_.size()) {
            memcpy(&v, flash_.data() + a, size);
            return true;
        }
        if (a >= RAM && a + size <= RAM + RAM_SIZE) {
            memcpy(&v, ram_.data() + (a - RAM), size);
            return true;
        }
        return false;
    }

private:
    const std::vector<uint8_t>& flash_;
    const std::vector<uint8_t>& ram_;
};

struct Case {
    const char* name;
    std::vector<Kind> kinds;
};

const Case CASES[] = {
    {"shifts", {Kind::Shifts}},
    {"add and subtract", {Kind::AddSub, Kind::Immediate}},
    {"data processing", {Kind::Alu, Kind::Immediate}},
    {"high registers", {Kind::HighRegisters, Kind::AddSub}},
    {"extends and byte reversal", {Kind::Extends, Kind::Shifts}},
    {"loads and stores", {Kind::Memory, Kind::AddSub, Kind::Alu}},
    {"multiple loads and stores", {Kind::Multiple, Kind::Memory}},
    {"stack", {Kind::Stack, Kind::Memory, Kind::Immediate}},
    {"literal pool", {Kind::Literal, Kind::Memory, Kind::Shifts}},
};

TEST(FwemuThumbModel, MatchesTheCpuCoreOnRandomBlocks) {
    Core core;
    Generator g(12345);
    std::vector<uint8_t> flash(0x40000, 0);
    for (uint32_t a = TABLE; a < TABLE + 0x200; ++a)
        flash[a] = static_cast<uint8_t>(g.word());
    uc_mem_write(core.uc(), TABLE, flash.data() + TABLE, 0x200);
    int settled = 0;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 400; ++trial) {
            Block b;
            const int n = 1 + static_cast<int>(g.bits(4));
            for (int i = 0; i < n; ++i)
                instruction(g, c.kinds[g.bits(8) % c.kinds.size()], b);
            // Ends in a conditional branch, a branch or no branch at all.
            switch (g.bits(2)) {
            case 0: emit(b, 0xD000 | g.bits(8) % 14 << 8 | g.bits(4)); break;
            case 1: emit(b, 0xE000 | g.bits(6)); break;
            default: break;
            }
            // A literal pool after the code.
            const size_t bytes = b.code.size() * 2;
            std::vector<uint8_t> code(bytes + 0x100);
            for (size_t i = 0; i < code.size(); ++i)
                code[i] = i < bytes ? static_cast<uint8_t>(b.code[i / 2] >> (8 * (i & 1))) : static_cast<uint8_t>(g.word());
            memcpy(flash.data() + CODE, code.data(), code.size());
            uc_mem_write(core.uc(), CODE + b.code.size() * 2, code.data() + b.code.size() * 2,
                         code.size() - b.code.size() * 2);

            uint32_t regs[15];
            for (uint32_t& r : regs)
                r = g.value();
            regs[4] = g.bits(4) * 4;
            regs[6] = RAM + 0x1000 + g.bits(8) * 4;
            regs[7] = TABLE + g.bits(4) * 4;
            regs[13] = RAM + 0x6000 + g.bits(6) * 8;
            const uint32_t flags = g.word() & FLAGS;
            std::vector<uint8_t> ram(RAM_SIZE);
            for (auto& x : ram)
                x = static_cast<uint8_t>(g.word());
            uc_mem_write(core.uc(), RAM, ram.data(), RAM_SIZE);

            ThumbState st;
            memcpy(st.r, regs, sizeof regs);
            st.known = 0x7FFF;
            st.flags = flags;
            st.flagsKnown = FLAGS;
            Memory memory(flash, ram);
            static ThumbRun run;
            run.clear();
            // The block decoded once, for a state all known, first (RAM read
            // directly or through the memory's peek): the same outcome.
            fwemu::ThumbProgram program;
            fwemu::compileThumb(code.data(), CODE, static_cast<uint32_t>(bytes), program);
            fwemu::ThumbMemoryView view;
            view.flash = flash.data();
            view.data = ram.data();
            view.dataBase = trial % 2 ? RAM : RAM + RAM_SIZE;
            view.other = &memory;
            ThumbState decoded = st;
            static ThumbRun decodedRun;
            decodedRun.clear();
            const bool decodedOk = fwemu::runThumbProgram(program, decoded, view, decodedRun);
            fwemu::runThumb(code.data(), CODE, static_cast<uint32_t>(bytes), st, memory, run);
            const Outcome o = core.run(b, regs, flags);

            std::string text;
            for (uint16_t h : b.code) {
                char buf[8];
                snprintf(buf, sizeof buf, " %04x", h);
                text += buf;
            }
            SCOPED_TRACE("code" + text);
            ASSERT_FALSE(run.special || run.loadUnknown || run.overflow);
            for (int i = 0; i < 15; ++i) {
                EXPECT_TRUE(st.known >> i & 1) << "r" << i;
                EXPECT_EQ(st.r[i], o.r[i]) << "r" << i;
            }
            EXPECT_EQ(st.flagsKnown, FLAGS);
            EXPECT_EQ(st.flags, o.flags);
            EXPECT_EQ(run.flashReads, o.flashReads);
            ASSERT_TRUE(run.nextPcKnown);
            EXPECT_EQ(run.nextPc, o.pc);
            for (int i = 0; i < run.stores; ++i) {
                const fwemu::ThumbStore& s = run.store[i];
                ASSERT_TRUE(s.addressKnown && s.valueKnown);
                ASSERT_TRUE(s.address >= RAM && s.address + s.size <= RAM + RAM_SIZE);
                memcpy(ram.data() + (s.address - RAM), &s.value, s.size);
            }
            EXPECT_TRUE(ram == o.ram) << "RAM after the stores";
            ASSERT_TRUE(decodedOk && !decodedRun.special) << "the decoded block lost a value";
            for (int i = 0; i < 15; ++i)
                EXPECT_EQ(decoded.r[i], o.r[i]) << "r" << i << ", decoded block";
            EXPECT_EQ(decoded.flags, o.flags) << "decoded block";
            EXPECT_EQ(decodedRun.flashReads, o.flashReads) << "decoded block";
            EXPECT_EQ(decodedRun.storesBeforeFlashRead, run.storesBeforeFlashRead) << "decoded block";
            EXPECT_EQ(decodedRun.unaligned, run.unaligned) << "decoded block";
            EXPECT_TRUE(decodedRun.nextPcKnown) << "decoded block";
            EXPECT_EQ(decodedRun.nextPc, o.pc) << "decoded block";
            ASSERT_EQ(decodedRun.stores, run.stores) << "decoded block";
            for (int i = 0; i < run.stores; ++i)
                EXPECT_TRUE(decodedRun.store[i].address == run.store[i].address &&
                            decodedRun.store[i].value == run.store[i].value && decodedRun.store[i].size == run.store[i].size)
                    << "store " << i << ", decoded block";

            // The bounds, where they settle the count, give the core's.
            static fwemu::ThumbBounds bounds;
            fwemu::boundThumb(code.data(), CODE, static_cast<uint32_t>(bytes), flash.data(), bounds);
            uint32_t reads = 0;
            if (bounds.complete && fwemu::boundedFlashReads(bounds, regs, reads)) {
                EXPECT_EQ(reads, o.flashReads) << "from the bounds";
                ++settled;
            }
            for (int i = 0; i < run.stores && bounds.complete; ++i) {
                bool within = false;
                for (int k = 0; k < bounds.n; ++k) {
                    const fwemu::ThumbBound& bd = bounds.bound[k];
                    const int64_t base = bd.base < 0 ? 0 : regs[bd.base];
                    within = within || (bd.store && run.store[i].address >= base + bd.lo && run.store[i].address <= base + bd.hi);
                }
                EXPECT_TRUE(within) << "store to " << run.store[i].address << " outside the bounds";
            }
            if (::testing::Test::HasFailure())
                return;
        }
    }
    EXPECT_GT(settled, 1000) << "the bounds settle few blocks: the comparison above saw little";
}

// A short block run on both models from the same state, all known: the
// decoded block's outcome beside the tracking model's.
struct BothModels {
    bool decodedOk = false;
    ThumbState decoded, tracked;
    ThumbRun decodedRun, trackedRun;
};

void runBoth(const std::vector<uint16_t>& halfwords, const ThumbState& entry, const std::vector<uint8_t>& flash,
             std::vector<uint8_t>& ram, BothModels& out) {
    std::vector<uint8_t> code;
    for (uint16_t h : halfwords) {
        code.push_back(static_cast<uint8_t>(h));
        code.push_back(static_cast<uint8_t>(h >> 8));
    }
    const uint32_t size = static_cast<uint32_t>(code.size());
    Memory memory(flash, ram);
    out.decoded = out.tracked = entry;
    out.decodedRun.clear();
    out.trackedRun.clear();
    fwemu::ThumbProgram program;
    fwemu::compileThumb(code.data(), CODE, size, program);
    fwemu::ThumbMemoryView view;
    view.flash = flash.data();
    view.data = ram.data();
    view.dataBase = RAM;
    out.decodedOk = fwemu::runThumbProgram(program, out.decoded, view, out.decodedRun);
    fwemu::runThumb(code.data(), CODE, size, out.tracked, memory, out.trackedRun);
}

// The scene's pixel loop decodes into pairs done as one (a bit field
// shifted out and in, a sum used as a load's offset): the same effect as
// the tracking model's, and no pairing where the first result lives on.
TEST(FwemuThumbModel, DecodedBlocksPairOnlyDeadResults) {
    struct Sequence {
        const char* name;
        std::vector<uint16_t> code;
    };
    // Each ends in adds r6, r6, #1, so that the flags before it are dead and
    // the pairs can form.
    const Sequence SEQUENCES[] = {
        // lsrs r4, r3, #24; lsls r4, r4, #9; lsrs r7, r2, #24; lsls r7, r7, #1;
        // adds r4, r4, r7; ldrh r4, [r1, r4]; add r2, r8; add r3, r9
        {"a pixel", {0x0E1C, 0x0264, 0x0E17, 0x007F, 0x19E4, 0x5B0C, 0x4442, 0x444B, 0x1C76}},
        // lsrs r4, r3, #24; lsls r5, r4, #9: r4 lives on
        {"a shift into another register", {0x0E1C, 0x0265, 0x1964, 0x1C76}},
        // lsrs r4, r3, #24; lsls r4, r5, #9: the second shifts another one
        {"a shift of another register", {0x0E1C, 0x026C, 0x1C76}},
        // adds r4, r4, r7; ldrh r5, [r1, r4]: the sum lives on
        {"a sum loaded into another register", {0x19E4, 0x5B0D, 0x1C76}},
        // adds r4, r4, r7; ldrh r4, [r4, r4]
        {"a sum as both base and offset", {0x19E4, 0x5B24, 0x1C76}},
        // lsrs r4, r3, #32 (encoded 0); lsls r4, r4, #3
        {"a shift by 32", {0x081C, 0x00E4, 0x1C76}},
    };
    std::vector<uint8_t> flash(0x40000);
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    std::vector<uint8_t> ram(RAM_SIZE, 0x5A);
    static BothModels both;
    for (const Sequence& c : SEQUENCES) {
        SCOPED_TRACE(c.name);
        ThumbState st;
        for (int i = 0; i < 15; ++i)
            st.r[i] = 0x01000101u * static_cast<uint32_t>(i + 1);
        st.r[1] = TABLE;                 // the picture
        st.r[2] = 0x7F000000;            // the column, in the top byte
        st.r[3] = 0x3A000000;            // the row
        st.r[4] = 0x20;
        st.r[7] = 0x10;
        st.known = 0x7FFF;
        st.flags = 0;
        st.flagsKnown = FLAGS;
        runBoth(c.code, st, flash, ram, both);
        ASSERT_TRUE(both.decodedOk);
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(both.decoded.r[i], both.tracked.r[i]) << "r" << i;
        EXPECT_EQ(both.decoded.flags, both.tracked.flags);
        EXPECT_EQ(both.decodedRun.flashReads, both.trackedRun.flashReads);
    }
}

// Instructions the models leave to the core, between ordinary ones: the
// decoded block marks them as the tracking model does (the branch the core
// takes, the loads of a POP of the PC, the link register of BLX) and keeps
// the rest of the block's effect; MRS loses a value, and the decoded block
// then fails as the tracking model marks the register unknown.
TEST(FwemuThumbModel, DecodedBlocksLeaveTheSameInstructionsToTheCore) {
    struct Special {
        const char* name;
        std::vector<uint16_t> code;
        bool endsUnknown;  // the next PC is the core's to find
        bool loses = false;
        bool special = true;  // left to the core (CMP reads the PC, and the models do it)
    };
    const Special SPECIALS[] = {
        {"bx lr", {0x4770}, true},
        {"blx r3", {0x4798}, true},
        {"pop {r4, pc}", {0xBD10}, true},
        {"add pc, r1", {0x448F}, true},
        {"mov pc, r2", {0x4697}, true},
        {"cmp pc, r1", {0x458F}, false, false, false},
        {"svc 0", {0xDF00}, true},
        {"udf", {0xDE00}, true},
        {"wfi", {0xBF30}, false},
        {"cpsid i", {0xB672}, false},
        {"bkpt", {0xBE00}, false},
        {"push of no register", {0xB400}, false},
        {"stm of no register", {0xC000}, false},
        {"ldm of no register", {0xC800}, false},
        {"msr primask, r0", {0xF380, 0x8810}, false},
        {"a 32-bit instruction cut by the block's end", {0xF000}, true},
        {"mrs r0, primask", {0xF3EF, 0x8010}, false, true},
    };
    std::vector<uint8_t> flash(0x40000, 0);
    std::vector<uint8_t> ram(RAM_SIZE, 0x5A);
    static BothModels both;
    for (const Special& c : SPECIALS) {
        SCOPED_TRACE(c.name);
        // Work before and after it: a flash read, a RAM store, flags.
        std::vector<uint16_t> words = {0x8838 /* ldrh r0, [r7] */, 0x6031 /* str r1, [r6] */};
        words.insert(words.end(), c.code.begin(), c.code.end());
        if (!c.endsUnknown)
            words.push_back(0x1852);  // adds r2, r2, r1
        ThumbState st;
        for (int i = 0; i < 15; ++i)
            st.r[i] = 0x100 * static_cast<uint32_t>(i) + 1;
        st.r[7] = TABLE;
        st.r[6] = RAM + 0x100;
        st.r[13] = RAM + 0x4000;
        st.known = 0x7FFF;
        st.flags = 0x60000000;
        st.flagsKnown = FLAGS;
        runBoth(words, st, flash, ram, both);
        const ThumbRun& run = both.trackedRun;
        const ThumbRun& decodedRun = both.decodedRun;
        const ThumbState& tracked = both.tracked;
        if (c.loses) {
            EXPECT_FALSE(both.decodedOk);
            EXPECT_NE(tracked.known & 0x7FFF, 0x7FFFu) << "the tracking model knows the value";
            continue;
        }
        ASSERT_TRUE(both.decodedOk);
        EXPECT_EQ(run.special, c.special);
        EXPECT_EQ(decodedRun.special, c.special);
        EXPECT_EQ(decodedRun.nextPcKnown, run.nextPcKnown);
        EXPECT_EQ(run.nextPcKnown, !c.endsUnknown);
        if (run.nextPcKnown) {
            EXPECT_EQ(decodedRun.nextPc, run.nextPc);
        }
        EXPECT_EQ(decodedRun.flashReads, run.flashReads);
        ASSERT_EQ(decodedRun.stores, run.stores);
        for (int i = 0; i < 15; ++i) {
            if (tracked.known >> i & 1) {
                EXPECT_EQ(both.decoded.r[i], tracked.r[i]) << "r" << i;
            }
        }
        EXPECT_EQ(both.decoded.flags & tracked.flagsKnown, tracked.flags & tracked.flagsKnown);
    }
}

// What a run shows from outside: per pass the cycles, instructions and bus
// writes, then the serial bytes and the fault, if any.
struct RunRecord {
    std::vector<uint64_t> cycles, instructions;
    std::vector<uint32_t> bus;
    std::string serial, fault;
    std::vector<uint16_t> pixels;
};

RunRecord record(const fwemu::ElfImage& image, bool model, int passes, int32_t startFrame) {
    RunRecord rec;
    Panel panel;
    panel.setRecorder(&rec.bus);
    fwemu::Chip chip(panel, [&rec](uint8_t b) { rec.serial += static_cast<char>(b); });
    machines::FirmwareConfig firmware;
    firmware.startFrame = startFrame;
    fwemu::EmulatorConfig config;
    std::string error;
    EXPECT_TRUE(machines::emulationFor(image, firmware, config, error)) << error;
    config.blockModel = model;
    auto emu = fwemu::Emulator::create(image, chip, config, error);
    EXPECT_TRUE(emu) << error;
    if (!emu)
        return rec;
    std::mt19937 rng(7);
    for (int i = 0; i < passes; ++i) {
        if (i % 4 == 3) {
            // Levels on the input pins change between passes, as buttons do.
            uint32_t before[2], after[2];
            for (int p = 0; p < 2; ++p) {
                before[p] = chip.gpio.inputs(p);
                chip.gpio.setInputs(p, static_cast<uint32_t>(rng()));
                after[p] = chip.gpio.inputs(p);
            }
            emu->inputsChanged(before, after);
        }
        std::string fault;
        const bool ok = emu->runPass(fault);
        rec.cycles.push_back(emu->cycles());
        rec.instructions.push_back(emu->instructions());
        if (!ok) {
            rec.fault = fault;
            break;
        }
    }
    rec.pixels.assign(panel.pixels(), panel.pixels() + Panel::PIXELS);
    return rec;
}

struct RunCase {
    std::string image;
    int passes;
    int32_t startFrame;
};

TEST(FwemuBlockModel, RunsAsStoreByStore) {
    const RunCase cases[] = {
        {FWEMU_FIRMWARE, 40, 0},
        {FWEMU_FIRMWARE, 12, 500},
        {std::string(FWEMU_FIXTURES) + "/timer.elf", 60, 0},
        {std::string(FWEMU_FIXTURES) + "/cycles.elf", 10, 0},
    };
    int ran = 0;
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.image);
        if (access(c.image.c_str(), R_OK) != 0)
            continue;  // not built here (no ARM cross compiler)
        std::string error;
        const auto image = fwemu::ElfImage::load(c.image, error);
        ASSERT_TRUE(image) << error;
        const RunRecord fast = record(*image, true, c.passes, c.startFrame);
        const RunRecord slow = record(*image, false, c.passes, c.startFrame);
        EXPECT_EQ(fast.cycles, slow.cycles);
        EXPECT_EQ(fast.instructions, slow.instructions);
        EXPECT_EQ(fast.bus.size(), slow.bus.size());
        EXPECT_TRUE(fast.bus == slow.bus) << "the bus writes differ";
        EXPECT_EQ(fast.serial, slow.serial);
        EXPECT_EQ(fast.fault, slow.fault);
        EXPECT_TRUE(fast.pixels == slow.pixels);
        ++ran;
    }
    if (!ran)
        GTEST_SKIP() << "no image was built (no ARM cross compiler)";
}

}  // namespace
