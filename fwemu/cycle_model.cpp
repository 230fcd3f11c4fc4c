#include "cycle_model.h"

namespace fwemu {
namespace {

unsigned bits(uint32_t v) { return static_cast<unsigned>(__builtin_popcount(v)); }

}  // namespace

InstructionCost thumbCost(uint16_t h) {
    const unsigned top5 = h >> 11;
    if (top5 >= 0x1D) {
        // 32-bit: BL, MSR, MRS and the barriers all take 3; anything else
        // is undefined on ARMv6-M and traps.
        return {4, 3, false};
    }
    switch (h >> 12) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
        return {2, 1, false};  // shifts, add/sub, move/compare/add/sub immediate
    case 0x4:
        if ((h & 0xFC00) == 0x4000)
            return {2, 1, false};  // data processing, MULS
        if ((h & 0xFC00) == 0x4400) {
            const unsigned op = (h >> 8) & 3;
            if (op == 3)
                return {2, 2, false};  // BX, BLX
            const unsigned rd = ((h >> 4) & 8) | (h & 7);
            if (op != 1 && rd == 15)
                return {2, 2, false};  // ADD PC / MOV PC: a branch
            return {2, 1, false};
        }
        return {2, 2, false, true};  // LDR literal
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
        return {2, 2, false, true};  // loads and stores
    case 0xA:
        return {2, 1, false};  // ADR, ADD Rd, SP
    case 0xB: {
        if ((h & 0x0600) == 0x0400) {  // PUSH / POP
            const unsigned n = bits(h & 0x1FF);
            const bool pop = h & 0x0800;
            if (pop && (h & 0x100))
                return {2, static_cast<uint8_t>(3 + n), false, true};
            return {2, static_cast<uint8_t>(1 + n), false, true};
        }
        return {2, 1, false};  // SP adjust, extends, REV, CPS, hints, BKPT
    }
    case 0xC:
        return {2, static_cast<uint8_t>(1 + bits(h & 0xFF)), false, true};  // LDM, STM
    case 0xD: {
        const unsigned cond = (h >> 8) & 0xF;
        if (cond >= 0xE)
            return {2, 1, false};  // UDF, SVC: they trap
        return {2, 1, true};
    }
    default:
        return {2, 2, false};  // 0xE: B
    }
}

bool onArmv6m(uint16_t first, uint16_t second) {
    if ((first >> 11) >= 0x1D) {
        const uint32_t w = uint32_t{first} << 16 | second;
        const struct {
            uint32_t mask, bits;
        } present[] = {
            {0xF800D000, 0xF000D000},  // BL
            {0xFFE0D000, 0xF3808000},  // MSR
            {0xFFE0D000, 0xF3E08000},  // MRS
            {0xFFF0D0F0, 0xF3B08040},  // DSB
            {0xFFF0D0F0, 0xF3B08050},  // DMB
            {0xFFF0D0F0, 0xF3B08060},  // ISB
        };
        for (const auto& p : present)
            if ((w & p.mask) == p.bits)
                return true;
        return false;
    }
    if ((first & 0xF500) == 0xB100)
        return false;  // CBZ, CBNZ
    if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0)
        return false;  // IT
    return true;
}

BlockCost blockCost(const uint8_t* code, uint32_t address, uint32_t size, bool fromFlash) {
    BlockCost c;
    uint32_t off = 0;
    while (off + 2 <= size) {
        const uint16_t h = static_cast<uint16_t>(code[off] | (code[off + 1] << 8));
        const InstructionCost i = thumbCost(h);
        if (c.invalidOffset == NO_OFFSET) {
            const uint16_t next = off + 4 <= size ? static_cast<uint16_t>(code[off + 2] | (code[off + 3] << 8)) : 0;
            if (!onArmv6m(h, next))
                c.invalidOffset = off;
        }
        c.cycles += i.cycles;
        c.memoryInstructions += i.memory;
        c.endsConditional = i.conditional;
        ++c.instructions;
        off += i.bytes;
    }
    if (fromFlash && size > 0) {
        const uint32_t words = ((address + size - 1) >> 2) - (address >> 2) + 1;
        c.cycles += words * FLASH_WAIT_STATES;
    }
    return c;
}

}  // namespace fwemu
