// The cycle model, instruction by instruction: small programs put together
// here run on the emulator's core, and the instruction trace gives the cycle
// at which each instruction began. One table of cases, each a program and
// the cycles its instructions must cost; then the cases about time itself
// (an interrupt in the middle of straight code, WFI, code rewritten in RAM).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "panel/panel.h"

namespace {

using fwemu::Emulator;

// Thumb encodings the programs use.
constexpr uint16_t movs(int rd, int imm) { return static_cast<uint16_t>(0x2000 | rd << 8 | imm); }
constexpr uint16_t adds(int rd, int imm) { return static_cast<uint16_t>(0x3000 | rd << 8 | imm); }
constexpr uint16_t subs(int rd, int imm) { return static_cast<uint16_t>(0x3800 | rd << 8 | imm); }
constexpr uint16_t cmp(int rn, int imm) { return static_cast<uint16_t>(0x2800 | rn << 8 | imm); }
constexpr uint16_t lsls(int rd, int rm, int imm) { return static_cast<uint16_t>(imm << 6 | rm << 3 | rd); }
constexpr uint16_t str(int rt, int rn, int imm) { return static_cast<uint16_t>(0x6000 | (imm / 4) << 6 | rn << 3 | rt); }
constexpr uint16_t ldr(int rt, int rn, int imm) { return static_cast<uint16_t>(0x6800 | (imm / 4) << 6 | rn << 3 | rt); }
constexpr uint16_t strh(int rt, int rn, int imm) { return static_cast<uint16_t>(0x8000 | (imm / 2) << 6 | rn << 3 | rt); }
constexpr uint16_t stm(int rn, int list) { return static_cast<uint16_t>(0xC000 | rn << 8 | list); }
constexpr uint16_t ldm(int rn, int list) { return static_cast<uint16_t>(0xC800 | rn << 8 | list); }
constexpr uint16_t bx(int rm) { return static_cast<uint16_t>(0x4700 | rm << 3); }
constexpr uint16_t NOP = 0xBF00, WFI = 0xBF30, CPSID = 0xB672, CPSIE = 0xB662, PUSH_LR = 0xB500, POP_PC = 0xBD00;
constexpr int EQ = 0, NE = 1, AL = 14;

// Code put together at an address: branches and literals by label.
struct Code {
    explicit Code(uint32_t at) : base(at) {}
    uint32_t base;
    std::vector<uint16_t> h;
    std::vector<std::pair<uint32_t, uint32_t>> literals;  // address, word
    uint32_t here() const { return base + 2 * static_cast<uint32_t>(h.size()); }
    Code& operator<<(uint16_t v) {
        h.push_back(v);
        return *this;
    }
    // B<cond> (or B) from here to `target`.
    Code& branch(int cond, uint32_t target) {
        const int32_t off = static_cast<int32_t>(target - (here() + 4)) / 2;
        if (cond == AL)
            return *this << static_cast<uint16_t>(0xE000 | (off & 0x7FF));
        return *this << static_cast<uint16_t>(0xD000 | cond << 8 | (off & 0xFF));
    }
    Code& bl(uint32_t target) {
        const int32_t off = static_cast<int32_t>(target - (here() + 4));
        const uint32_t s = (off >> 24) & 1, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
        const uint32_t j1 = (~i1 ^ s) & 1, j2 = (~i2 ^ s) & 1;
        *this << static_cast<uint16_t>(0xF000 | s << 10 | ((off >> 12) & 0x3FF));
        return *this << static_cast<uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FF));
    }
    // A call through r3 (flash and RAM are too far apart for BL), its
    // target in a literal at `pool`.
    Code& call(uint32_t target, uint32_t pool) {
        literals.push_back({pool, target | 1});
        ldrLiteral(3, pool);
        return *this << static_cast<uint16_t>(0x4798);  // blx r3
    }
    // LDR rt, [pc, #...] of a word at `at` (word-aligned).
    Code& ldrLiteral(int rt, uint32_t at) {
        return *this << static_cast<uint16_t>(0x4800 | rt << 8 | (at - ((here() + 4) & ~3u)) / 4);
    }
    Code& align4() {
        if (here() & 2)
            *this << NOP;
        return *this;
    }
    Code& word(uint32_t w) { return *this << static_cast<uint16_t>(w) << static_cast<uint16_t>(w >> 16); }
};

constexpr uint32_t PASS = 0x200;  // where each program's pass begins
constexpr uint32_t POOL = PASS + 0x1F0;  // the pass's call target
constexpr uint32_t HANDLER = 0x800;
constexpr uint32_t RAM_CODE = 0x10001000;
constexpr uint32_t GPIO_SET1 = 0xA0002204, GPIO_DIR1 = 0xA0002004;
constexpr uint32_t SYST_CSR = 0xE000E010;

// An image whose reset code branches to PASS; the program there ends by
// branching back to PASS, so that each pass runs it once. SysTick's vector
// points at HANDLER.
class Board {
public:
    Board(const Code& pass, const Code* handler = nullptr, const Code* ram = nullptr) {
        std::vector<uint8_t> flash(0x1000, 0xFF);
        auto put32 = [&](uint32_t at, uint32_t v) { memcpy(&flash[at], &v, 4); };
        put32(0, fwemu::chip::RAM_END);
        put32(4, 0x100 | 1);
        put32(4 * 15, HANDLER | 1);
        Code reset{0x100};
        reset.branch(AL, PASS);
        place(flash, reset);
        place(flash, pass);
        if (handler)
            place(flash, *handler);
        image_ = fwemu::ElfImage::fromFlash(flash);
        fwemu::EmulatorConfig config;
        config.passAddress = PASS;
        config.stackBottom = fwemu::chip::RAM_BASE;
        std::string error;
        emulator_ = Emulator::create(*image_, chip_, config, error);
        EXPECT_TRUE(emulator_) << error;
        if (ram && !ram->h.empty()) {
            EXPECT_TRUE(emulator_->debugWrite(ram->base, reinterpret_cast<const uint8_t*>(ram->h.data()),
                                              2 * static_cast<uint32_t>(ram->h.size())));
        }
    }

    // Runs a pass with the trace on: the cycle each instruction began at.
    const std::vector<Emulator::TracedInstruction>& pass() {
        trace_.clear();
        emulator_->setInstructionTrace(&trace_);
        std::string fault;
        EXPECT_TRUE(emulator_->runPass(fault)) << fault;
        emulator_->setInstructionTrace(nullptr);
        passEnd_ = emulator_->cycles();
        return trace_;
    }
    // The cycles from the instruction at `from` (its first run in the pass)
    // to the next one at `to` (or to the pass's end when `to` is PASS).
    uint64_t cost(uint32_t from, uint32_t to) const {
        size_t i = 0;
        while (i < trace_.size() && trace_[i].pc != from)
            ++i;
        EXPECT_LT(i, trace_.size()) << std::hex << from << " did not run";
        for (size_t j = i + 1; j < trace_.size(); ++j)
            if (trace_[j].pc == to)
                return trace_[j].cycle - trace_[i].cycle;
        EXPECT_EQ(to, PASS) << std::hex << to << " did not run after " << from;
        return i < trace_.size() ? passEnd_ - trace_[i].cycle : 0;
    }
    Emulator& emulator() { return *emulator_; }

private:
    static void place(std::vector<uint8_t>& flash, const Code& c) {
        memcpy(&flash[c.base], c.h.data(), 2 * c.h.size());
        for (const auto& [at, w] : c.literals)
            memcpy(&flash[at], &w, 4);
    }
    Panel panel_;
    fwemu::Chip chip_{panel_, [](uint8_t) {}};
    std::unique_ptr<fwemu::ElfImage> image_;
    std::unique_ptr<Emulator> emulator_;
    std::vector<Emulator::TracedInstruction> trace_;
    uint64_t passEnd_ = 0;
};

// Each case: a program from PASS (in flash) or from RAM_CODE (called from
// PASS), the stretch measured, and the cycles it must take. `setUp` runs
// before the stretch, so registers hold what the measured code needs.
struct Case {
    const char* what;
    uint64_t cycles;
    void (*build)(Code& pass, Code& ram, uint32_t& from, uint32_t& to);
};

const Case CASES[] = {
    {"PUSH {lr} costs 1 + 1 and POP {pc} 3 + 1, in RAM", 2 + 4,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         to = p.here();  // the return lands here
         p.branch(AL, PASS);
         from = r.here();
         r << PUSH_LR << POP_PC;
     }},
    {"B<cond> taken to the very next instruction costs 2", 2,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r << cmp(0, 0);
         from = r.here();
         r.branch(EQ, r.here() + 2);
         to = r.here();
         r << bx(14);
     }},
    {"B<cond> not taken costs 1", 1,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r << cmp(0, 1);
         from = r.here();
         r.branch(EQ, r.here() + 4);
         to = r.here();
         r << NOP << bx(14);
     }},
    {"STM of two words to GPIO costs 1 + 2, alone", 3,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r.ldrLiteral(0, RAM_CODE + 16);  // r0 = GPIO_DIR1
         r << movs(1, 0) << movs(2, 0);
         from = r.here();
         r << stm(0, 0x06);
         to = r.here();
         r << bx(14) << NOP << NOP;
         r.align4().word(GPIO_DIR1);
     }},
    {"STM of two words to GPIO costs 1 + 2, after a load", 3,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r.ldrLiteral(0, RAM_CODE + 16);
         r << movs(1, 0) << movs(2, 0) << ldr(3, 0, 0);
         from = r.here();
         r << stm(0, 0x06);
         to = r.here();
         r << bx(14) << NOP;
         r.align4().word(GPIO_DIR1);
     }},
    {"LDM of two words from GPIO costs 1 + 2", 3,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r.ldrLiteral(0, RAM_CODE + 12);
         from = r.here();
         r << ldm(0, 0x06);
         to = r.here();
         r << bx(14) << NOP << NOP;
         r.align4().word(GPIO_DIR1);
     }},
    {"a single store to GPIO costs 1, a load 1", 2,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r.ldrLiteral(0, RAM_CODE + 12);
         r << movs(1, 0);
         from = r.here();
         r << str(1, 0, 0) << ldr(2, 0, 0);
         to = r.here();
         r << bx(14);
         r.align4().word(GPIO_SET1);
     }},
    {"a load from RAM costs 2, from flash 2 + 2", 2 + 4,
     [](Code& p, Code& r, uint32_t& from, uint32_t& to) {
         p.call(RAM_CODE, POOL);
         p.branch(AL, PASS);
         r.ldrLiteral(0, RAM_CODE + 12);  // a RAM address
         r << movs(1, 0);                 // a flash address
         from = r.here();
         r << ldr(2, 0, 0) << ldr(3, 1, 0);
         to = r.here();
         r << bx(14) << NOP;
         r.align4().word(RAM_CODE + 0x100);
     }},
    {"straight code from an aligned address in flash: a word fetched per two instructions", 4 * 1 + 2 * 2,
     [](Code& p, Code&, uint32_t& from, uint32_t& to) {
         from = p.here();
         p << movs(0, 1) << movs(1, 2) << movs(2, 3) << movs(3, 4);
         to = p.here();
         p.branch(AL, PASS);
     }},
    {"a taken branch to a mid-word target in flash: 2 + the target's word", 2 + 1 + 2,
     [](Code& p, Code&, uint32_t& from, uint32_t& to) {
         p << cmp(0, 0);
         from = p.here();
         p.branch(EQ, PASS + 10);  // at PASS + 2: taken, 2
         p << NOP << NOP << NOP;
         to = p.here();            // PASS + 10, mid-word: fetched anew (2) and run (1)
         p << movs(0, 0);
         p << NOP;                 // PASS + 12: the next word
         p.branch(AL, PASS);
         to = PASS + 12;
     }},
    {"a branch not taken, then on in the word it shares: no fetch again", (1 + 2) + 1,
     [](Code& p, Code&, uint32_t& from, uint32_t& to) {
         p << NOP << cmp(0, 1);
         from = p.here();          // PASS + 4: a new word
         p.branch(EQ, PASS + 12);  // not taken
         p << movs(0, 0);          // PASS + 6: fetched with the beq
         to = p.here();            // PASS + 8
         p << NOP << NOP;
         p.branch(AL, PASS);
     }},
};

TEST(FwemuCycleModel, EachInstructionCostsWhatTheModelSays) {
    for (const Case& c : CASES) {
        Code pass{PASS}, ram{RAM_CODE};
        uint32_t from = 0, to = 0;
        c.build(pass, ram, from, to);
        Board board(pass, nullptr, &ram);
        board.pass();
        board.pass();  // the second pass: the code as it runs again and again
        EXPECT_EQ(board.cost(from, to), c.cycles) << c.what;
    }
}

// Code in RAM that starts SysTick with the reload value literalsAt() puts
// after it (CVR cleared, the interrupt on); `csrStore` is the address of the
// store that enables it. The handler in flash stops SysTick and returns.
void startTick(Code& r, uint32_t& csrStore) {
    const uint32_t literals = r.base + 0x80;
    r.ldrLiteral(0, literals);
    r.ldrLiteral(1, literals + 4);
    r << str(1, 0, 4) << movs(1, 0) << str(1, 0, 8) << movs(1, 7);
    csrStore = r.here();
    r << str(1, 0, 0);
}

Code tickHandler() {
    Code h{HANDLER};
    h.ldrLiteral(0, HANDLER + 8);
    h << movs(1, 0) << str(1, 0, 0) << bx(14);
    h.word(SYST_CSR);
    return h;
}

void literalsAt(Code& r, uint32_t reload) {
    while (r.here() < r.base + 0x80)
        r << NOP;
    r.word(SYST_CSR).word(reload);
}

uint64_t cycleOf(const std::vector<Emulator::TracedInstruction>& trace, uint32_t pc) {
    for (const auto& t : trace)
        if (t.pc == pc)
            return t.cycle;
    ADD_FAILURE() << std::hex << pc << " did not run";
    return 0;
}

constexpr uint64_t ENTRY = 17;  // exception entry: 15 and the vector read from flash

TEST(FwemuCycleModel, AnInterruptIsTakenAtTheFirstBoundaryAfterItIsDue) {
    // SysTick is due 2 + 39 cycles after its enabling store begins (the
    // store takes effect in its second cycle; the counter loads the reload
    // value, 39, a cycle later and counts it down to 0), in the middle of a
    // run of NOPs: the handler begins ENTRY cycles after that.
    Code pass{PASS}, ram{RAM_CODE};
    pass.call(RAM_CODE, POOL);
    pass.branch(AL, PASS);
    uint32_t csrStore = 0;
    startTick(ram, csrStore);
    for (int i = 0; i < 40; ++i)
        ram << NOP;
    ram << bx(14);
    literalsAt(ram, 39);
    const Code handler = tickHandler();
    Board board(pass, &handler, &ram);
    const auto& trace = board.pass();
    const uint64_t store = cycleOf(trace, csrStore);
    EXPECT_EQ(cycleOf(trace, HANDLER), store + 2 + 39 + ENTRY);
}

TEST(FwemuCycleModel, AnInterruptHeldByCpsidIsTakenRightAfterCpsie) {
    Code pass{PASS}, ram{RAM_CODE};
    pass.call(RAM_CODE, POOL);
    pass.branch(AL, PASS);
    ram << CPSID;
    uint32_t csrStore = 0;
    startTick(ram, csrStore);
    for (int i = 0; i < 30; ++i)
        ram << NOP;
    const uint32_t cpsie = ram.here();
    ram << CPSIE << NOP << NOP << bx(14);
    literalsAt(ram, 9);
    const Code handler = tickHandler();
    Board board(pass, &handler, &ram);
    const auto& trace = board.pass();
    EXPECT_EQ(cycleOf(trace, HANDLER), cycleOf(trace, cpsie) + 1 + ENTRY);
}

TEST(FwemuCycleModel, WfiSleepsToTheNextTick) {
    Code pass{PASS}, ram{RAM_CODE};
    pass.call(RAM_CODE, POOL);
    pass.branch(AL, PASS);
    uint32_t csrStore = 0;
    startTick(ram, csrStore);
    const uint32_t wfi = ram.here();
    ram << WFI;
    const uint32_t after = ram.here();
    ram << NOP << bx(14);
    literalsAt(ram, 999);
    const Code handler = tickHandler();
    Board board(pass, &handler, &ram);
    const auto& trace = board.pass();
    const uint64_t due = cycleOf(trace, csrStore) + 2 + 999;
    EXPECT_EQ(cycleOf(trace, HANDLER), due + ENTRY);
    EXPECT_GT(cycleOf(trace, after), cycleOf(trace, HANDLER)) << "the instruction after WFI runs after the handler";
    EXPECT_LT(cycleOf(trace, wfi), due);
}

TEST(FwemuCycleModel, CodeTheFirmwareRewritesInRamRunsAsWritten) {
    // The routine is first MOVS r0, #1; BX LR (3 cycles). The pass calls it,
    // writes BX LR over its first instruction and calls it again: the new
    // code runs (r0 keeps the 7 set before the call) at its own cost (2).
    constexpr uint32_t ROUTINE = RAM_CODE + 0x40;
    Code pass{PASS}, ram{ROUTINE};
    pass.call(ROUTINE, POOL);
    const uint32_t firstReturn = pass.here();
    pass << static_cast<uint16_t>(0x1C04);  // adds r4, r0, #0: keep the first result
    pass.ldrLiteral(1, PASS + 0x40);
    pass.ldrLiteral(2, PASS + 0x44);
    pass << strh(2, 1, 0) << movs(0, 7);
    pass.call(ROUTINE, POOL);
    const uint32_t secondReturn = pass.here();
    pass << NOP;
    pass.branch(AL, PASS);
    while (pass.here() < PASS + 0x40)
        pass << NOP;
    pass.word(ROUTINE).word(0x4770);
    ram << movs(0, 1) << bx(14);
    Board board(pass, nullptr, &ram);
    board.pass();
    EXPECT_EQ(board.emulator().coreRegister(4), 1u);
    EXPECT_EQ(board.emulator().coreRegister(0), 7u) << "the rewritten routine ran";
    EXPECT_EQ(board.cost(ROUTINE, firstReturn), 3u);
    EXPECT_EQ(board.cost(secondReturn - 2, secondReturn), (2u + 2u) + 2u)
        << "the second call's BLX (with its word's fetch) and the new BX LR";
    board.pass();  // the routine holds BX LR from the start now
    EXPECT_EQ(board.cost(ROUTINE, firstReturn), 2u);
}

TEST(FwemuCycleModel, CodeRewrittenBetweenPassesRunsWithItsOwnCost) {
    Code pass{PASS}, ram{RAM_CODE};
    pass.call(RAM_CODE, POOL);
    const uint32_t back = pass.here();
    pass.branch(AL, PASS);
    ram << NOP << NOP << NOP << bx(14);
    Board board(pass, nullptr, &ram);
    board.pass();
    board.pass();
    EXPECT_EQ(board.cost(RAM_CODE, back), 3u + 2u);
    const uint16_t shorter[] = {bx(14)};
    ASSERT_TRUE(board.emulator().debugWrite(RAM_CODE, reinterpret_cast<const uint8_t*>(shorter), 2));
    board.pass();
    EXPECT_EQ(board.cost(RAM_CODE, back), 2u);
}

}  // namespace
