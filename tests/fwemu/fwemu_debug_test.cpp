// Debugging on the core that runs the firmware: what a debugger writes,
// steps and breaks on is what runs, the trace lists each instruction once,
// and a fault names the PC it happened at.
#include <gtest/gtest.h>

#include "tests/fwemu/thumb_board.h"

namespace {

using namespace thumb;
using StopKind = Emulator::StopKind;

Emulator::DebugStop debugRun(Emulator& e, bool step, bool resume = true) {
    std::string fault;
    const Emulator::DebugStop stop = e.debugRun(step, resume, 0, fault);
    EXPECT_TRUE(fault.empty()) << fault;
    return stop;
}

TEST(FwemuDebugging, AWriteToFlashChangesWhatRuns) {
    Code pass{PASS};
    pass << movs(0, 1) << NOP;
    pass.branch(AL, PASS);
    Board board(pass);
    board.pass();
    board.pass();
    EXPECT_EQ(board.emulator().coreRegister(0), 1u);
    const uint16_t five = movs(0, 5);
    ASSERT_TRUE(board.emulator().debugWrite(PASS, reinterpret_cast<const uint8_t*>(&five), 2));
    board.pass();
    EXPECT_EQ(board.emulator().coreRegister(0), 5u) << "the flash as written runs, not its first decoding";
}

TEST(FwemuDebugging, ABreakpointOnCodeTheFirmwareRewritesStaysAndTheNewCodeRuns) {
    // The routine is MOVS r0, #1; BX LR; the pass calls it, writes MOVS r0, #2
    // over its first instruction and calls it again.
    constexpr uint32_t ROUTINE = RAM_CODE + 0x40;
    Code pass{PASS}, ram{ROUTINE};
    pass.call(ROUTINE, POOL);
    pass.ldrLiteral(1, PASS + 0x40);
    pass.ldrLiteral(2, PASS + 0x44);
    pass << strh(2, 1, 0);
    pass.call(ROUTINE, POOL);
    pass.branch(AL, PASS);
    while (pass.here() < PASS + 0x40)
        pass << NOP;
    pass.word(ROUTINE).word(movs(0, 2));
    ram << movs(0, 1) << bx(14);
    Board board(pass, nullptr, &ram);
    Emulator& e = board.emulator();
    ASSERT_TRUE(e.addBreakpoint(ROUTINE));
    EXPECT_EQ(debugRun(e, false).kind, StopKind::Breakpoint);
    EXPECT_EQ(e.coreRegister(15), ROUTINE);
    EXPECT_EQ(debugRun(e, true).kind, StopKind::Step);
    EXPECT_EQ(e.coreRegister(0), 1u);
    EXPECT_EQ(debugRun(e, false).kind, StopKind::Breakpoint) << "the rewritten code keeps its breakpoint";
    EXPECT_EQ(e.coreRegister(15), ROUTINE);
    EXPECT_EQ(debugRun(e, true).kind, StopKind::Step);
    EXPECT_EQ(e.coreRegister(0), 2u) << "the step ran the new instruction";
}

TEST(FwemuDebugging, AFaultAfterTheDebuggerMovedThePcNamesThatPc) {
    Code pass{PASS};
    pass << NOP;
    pass.branch(AL, PASS);
    Board board(pass);
    board.pass();
    board.emulator().setCoreRegister(15, 0x30000000);
    std::string fault;
    EXPECT_FALSE(board.emulator().runPass(fault));
    EXPECT_EQ(fault, "firmware fault: instruction fetch from unmapped memory at PC 0x30000000, address 0x30000000");
}

TEST(FwemuDebugging, StepsWithTheTraceOnListEachInstructionOnce) {
    Code pass{PASS};
    pass << movs(0, 1) << adds(0, 1) << adds(0, 1) << NOP;
    pass.branch(AL, PASS);
    Board board(pass);
    Emulator& e = board.emulator();
    std::vector<Emulator::TracedInstruction> trace;
    e.setInstructionTrace(&trace);
    std::vector<uint32_t> stops;
    for (int i = 0; i < 12; ++i) {
        stops.push_back(e.coreRegister(15));
        if (debugRun(e, true).kind == StopKind::PassEnded)
            break;
    }
    ASSERT_GE(trace.size(), 6u);
    for (size_t i = 0; i < trace.size(); ++i)
        EXPECT_EQ(trace[i].pc, stops[i]) << "step " << i;
    for (size_t i = 1; i < trace.size(); ++i)
        EXPECT_GT(trace[i].cycle, trace[i - 1].cycle) << "each instruction traced once, in order";
}

TEST(FwemuDebugging, AReturnToAFrameWithoutTheThumbBitFaults) {
    // The SysTick handler clears the Thumb bit of the stacked xPSR and
    // returns: the core takes a HardFault on the return.
    Code pass{PASS};
    pass.ldrLiteral(0, PASS + 0x20);
    pass.ldrLiteral(1, PASS + 0x24);
    pass << str(1, 0, 4) << movs(1, 7) << str(1, 0, 0);
    for (int i = 0; i < 6; ++i)
        pass << NOP;
    pass.branch(AL, PASS);
    while (pass.here() < PASS + 0x20)
        pass << NOP;
    pass.word(SYST_CSR).word(20);
    Code handler{HANDLER};
    handler << static_cast<uint16_t>(0x9807)  // ldr r0, [sp, #28]: the stacked xPSR
            << movs(1, 1) << lsls(1, 1, 24)
            << static_cast<uint16_t>(0x4388)  // bics r0, r1
            << static_cast<uint16_t>(0x9007)  // str r0, [sp, #28]
            << bx(14);
    Board board(pass, &handler);
    std::string fault;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i)
        ok = board.emulator().runPass(fault);
    EXPECT_FALSE(ok);
    EXPECT_NE(fault.find("exception return to a frame whose xPSR has the Thumb bit clear: HardFault at PC 0x0000080a"),
              std::string::npos)
        << fault;
}

}  // namespace
