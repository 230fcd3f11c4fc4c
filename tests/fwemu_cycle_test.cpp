// The cycle model's timings for single instructions and its fetch wait
// states for blocks.
#include <gtest/gtest.h>

#include <vector>

#include "fwemu/cycle_model.h"

namespace {

using fwemu::blockCost;
using fwemu::thumbCost;

struct Timing {
    uint16_t encoding;
    const char* text;
    int bytes;
    int cycles;
    bool conditional;
};

const Timing TIMINGS[] = {
    {0x2005, "movs r0, #5", 2, 1, false},
    {0x0040, "lsls r0, r0, #1", 2, 1, false},
    {0x4348, "muls r0, r1", 2, 1, false},
    {0x4280, "cmp r0, r0", 2, 1, false},
    {0x4560, "cmp r0, r12", 2, 1, false},
    {0x4684, "mov r12, r0", 2, 1, false},
    {0x4687, "mov pc, r0", 2, 2, false},
    {0x4487, "add pc, r0", 2, 2, false},
    {0x4770, "bx lr", 2, 2, false},
    {0x4780, "blx r0", 2, 2, false},
    {0x4907, "ldr r1, [pc, #28]", 2, 2, false},
    {0x5888, "ldr r0, [r1, r2]", 2, 2, false},
    {0x6013, "str r3, [r2]", 2, 2, false},
    {0x8832, "ldrh r2, [r6]", 2, 2, false},
    {0x9001, "str r0, [sp, #4]", 2, 2, false},
    {0xa801, "add r0, sp, #4", 2, 1, false},
    {0xb082, "sub sp, #8", 2, 1, false},
    {0xb2c0, "uxtb r0, r0", 2, 1, false},
    {0xb500, "push {lr}", 2, 2, false},
    {0xb5f0, "push {r4-r7, lr}", 2, 6, false},
    {0xbc0f, "pop {r0-r3}", 2, 5, false},
    {0xbd00, "pop {pc}", 2, 4, false},
    {0xbdf0, "pop {r4-r7, pc}", 2, 8, false},
    {0xc80f, "ldmia r0!, {r0-r3}", 2, 5, false},
    {0xc103, "stmia r1!, {r0, r1}", 2, 3, false},
    {0xb672, "cpsid i", 2, 1, false},
    {0xbf00, "nop", 2, 1, false},
    {0xd1fd, "bne", 2, 1, true},
    {0xd0fd, "beq", 2, 1, true},
    {0xe7fe, "b", 2, 2, false},
    {0xde00, "udf #0", 2, 1, false},
    {0xf000, "bl (first half)", 4, 3, false},
    {0xf3ef, "mrs (first half)", 4, 3, false},
};

TEST(FwemuCycleModel, InstructionTimings) {
    for (const Timing& t : TIMINGS) {
        const auto c = thumbCost(t.encoding);
        EXPECT_EQ(c.bytes, t.bytes) << t.text;
        EXPECT_EQ(c.cycles, t.cycles) << t.text;
        EXPECT_EQ(c.conditional, t.conditional) << t.text;
    }
}

std::vector<uint8_t> code(std::initializer_list<uint16_t> halfwords) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : halfwords) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return bytes;
}

TEST(FwemuCycleModel, FlashBlocksPayTwoCyclesPerWordFetched) {
    // movs, movs, str, bne: 1 + 1 + 2 + 1 cycles in four halfwords.
    const auto c = code({0x2005, 0x2106, 0x6013, 0xd1fd});
    struct Case {
        uint32_t address;
        uint32_t cycles;
    } cases[] = {
        {0x100, 5 + 2 * 2},         // two aligned words
        {0x102, 5 + 3 * 2},         // straddles three
        {0x10000100, 5},            // RAM: no wait states
    };
    for (const Case& k : cases) {
        const auto b = blockCost(c.data(), k.address, static_cast<uint32_t>(c.size()), k.address < 0x10000000);
        EXPECT_EQ(b.cycles, k.cycles) << std::hex << k.address;
        EXPECT_EQ(b.instructions, 4u);
        EXPECT_TRUE(b.endsConditional);
    }
}

TEST(FwemuCycleModel, ThirtyTwoBitInstructionsCountOnce) {
    // bl; b: a BL's second halfword is not an instruction of its own.
    const auto c = code({0xf000, 0xf802, 0xe7fc});
    const auto b = blockCost(c.data(), 0x10000000, static_cast<uint32_t>(c.size()), false);
    EXPECT_EQ(b.instructions, 2u);
    EXPECT_EQ(b.cycles, 3u + 2u);
    EXPECT_FALSE(b.endsConditional);
}

}  // namespace

TEST(FwemuCycleModel, OnlyTheCortexM0PlusInstructionsAreAccepted) {
    const struct {
        uint16_t first, second;
        const char* text;
        bool present;
    } cases[] = {
        {0xf000, 0xf802, "bl", true},
        {0xf7ff, 0xfffe, "bl backwards", true},
        {0xf380, 0x8808, "msr msp, r0", true},
        {0xf3ef, 0x8010, "mrs r0, primask", true},
        {0xf3bf, 0x8f4f, "dsb", true},
        {0xf3bf, 0x8f5f, "dmb", true},
        {0xf3bf, 0x8f6f, "isb", true},
        {0xbf00, 0, "nop", true},
        {0xbf30, 0, "wfi", true},
        {0xb672, 0, "cpsid i", true},
        {0xfb90, 0xf2f1, "sdiv r2, r0, r1", false},
        {0xf240, 0x0000, "movw r0, #0", false},
        {0xf8d0, 0x1000, "ldr.w r1, [r0]", false},
        {0xf000, 0xb800, "b.w", false},
        {0xf3bf, 0x8f2f, "clrex", false},
        {0xe8bd, 0x8010, "pop.w {r4, pc}", false},
        {0xfe00, 0x0000, "cdp2", false},
        {0xec41, 0x0102, "mcrr", false},
        {0xb100, 0, "cbz r0", false},
        {0xb9f8, 0, "cbnz r0", false},
        {0xbf08, 0, "it eq", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fwemu::onArmv6m(c.first, c.second), c.present) << c.text;
}

TEST(FwemuCycleModel, BlocksTellTheirFirstMissingInstructionAndTheirMemoryAccesses) {
    const struct {
        std::vector<uint8_t> code;
        const char* text;
        uint32_t invalidOffset;
        uint32_t memory;
    } cases[] = {
        {code({0x2005, 0x6013, 0xb500, 0xc103, 0x4907, 0xe7fe}), "movs, str, push, stmia, ldr literal, b",
         fwemu::NO_OFFSET, 4},
        {code({0x2005, 0xf000, 0xf802, 0xfb90, 0xf2f1, 0xbf08}), "movs, bl, sdiv, it", 6, 0},
        {code({0xb100, 0x2005}), "cbz first", 0, 0},
        {code({0x6013, 0xf000}), "str, a 32-bit encoding cut off by the block's end", 2, 1},
    };
    for (const auto& c : cases) {
        const auto b = blockCost(c.code.data(), 0x10000000, static_cast<uint32_t>(c.code.size()), false);
        EXPECT_EQ(b.invalidOffset, c.invalidOffset) << c.text;
        EXPECT_EQ(b.memoryInstructions, c.memory) << c.text;
    }
}
