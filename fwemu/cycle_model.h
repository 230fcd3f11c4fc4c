// The core's clock cycles for straight-line Thumb code, as the emulator
// charges them.
//
// Instruction timings (ARMv6-M, zero wait states):
//   data processing, shifts, moves, compares, MULS, extends, REV, CPS,
//   ADD/SUB SP, ADR, hints (NOP, WFI, ...)                   1
//   LDR/STR of any width, LDR literal                        2
//   PUSH, POP, LDM, STM with N registers                     1 + N
//   POP with PC (N counts PC too)                            3 + N
//   B                                                        2
//   B<cond>                                                  1, taken 2
//   BL                                                       3
//   BX, BLX, ADD PC / MOV PC                                 2
//   MRS, MSR, DSB, DMB, ISB                                  3
// Flash: every flash access takes 3 clocks at 48 MHz, two more than RAM.
// The core fetches code 32 bits at a time, so a block of code in flash costs
// 2 extra cycles for each aligned 32-bit word it spans (one fetch per two
// 16-bit instructions); code run from RAM pays none. Data reads from flash
// cost 2 extra each (charged where they happen, not here), and so do the
// taken halves of conditional branches and the one-cycle GPIO accesses.
#pragma once

#include <stdint.h>

namespace fwemu {

constexpr uint32_t FLASH_WAIT_STATES = 2;

struct InstructionCost {
    uint8_t bytes;       // 2, or 4 for the 32-bit encodings
    uint8_t cycles;      // at zero wait states, branches not taken
    bool conditional;    // B<cond>: one more cycle when taken
    bool memory = false; // a load or store (of one or more registers)
};

// From the instruction's first halfword (which tells a 32-bit encoding too).
InstructionCost thumbCost(uint16_t first);

// Whether the Cortex-M0+ (ARMv6-M) has this instruction. `second` is the
// halfword after `first`, looked at only for the 32-bit encodings: of those
// the core has BL, MSR, MRS, DSB, DMB and ISB, nothing else; of the 16-bit
// ones it lacks CBZ, CBNZ and IT. (16-bit encodings undefined on every core,
// UDF and the like, count as present: the CPU traps them itself.)
bool onArmv6m(uint16_t first, uint16_t second);

// A coprocessor instruction (CDP, MCR, MRC, MCRR, LDC, ... and their "2"
// forms): the core has no coprocessor.
inline bool isCoprocessor(uint16_t first) { return (first & 0xEC00) == 0xEC00; }

constexpr uint32_t NO_OFFSET = UINT32_MAX;

struct BlockCost {
    uint32_t cycles = 0;       // with fetch wait states; a final B<cond> counted as not taken
    uint32_t instructions = 0;
    uint32_t memoryInstructions = 0;   // loads and stores
    uint32_t invalidOffset = NO_OFFSET;  // bytes to the first instruction the core lacks
    bool endsConditional = false;
};

// The cost of running `size` bytes of code at `address` once, start to end.
BlockCost blockCost(const uint8_t* code, uint32_t address, uint32_t size, bool fromFlash);

}  // namespace fwemu
