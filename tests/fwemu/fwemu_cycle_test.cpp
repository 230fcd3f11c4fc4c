// The cycle model, instruction by instruction: small programs put together
// here run on the emulator's core, and the instruction trace gives the cycle
// at which each instruction began. One table of cases, each a program and
// the cycles its instructions must cost; then the cases about time itself
// (an interrupt in the middle of straight code, WFI, code rewritten in RAM).
#include <gtest/gtest.h>

#include "tests/fwemu/thumb_board.h"

namespace {

using namespace thumb;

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
    // Each access to the GPIO block is a cycle cheaper, whatever else runs.
    {"STM of two words to GPIO costs 1 + 2 - 2, alone", 1,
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
    {"STM of two words to GPIO costs 1 + 2 - 2, after a load", 1,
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
    {"LDM of two words from GPIO costs 1 + 2 - 2", 1,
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
    // SysTick is due 3 + 39 cycles after its enabling store begins (the
    // store takes effect at the end of its second cycle; the counter loads
    // the reload value, 39, a cycle later and counts it down to 0), in the
    // middle of a run of NOPs: the handler begins ENTRY cycles after that.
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
    EXPECT_EQ(cycleOf(trace, HANDLER), store + 3 + 39 + ENTRY);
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
    const uint64_t due = cycleOf(trace, csrStore) + 3 + 999;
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
