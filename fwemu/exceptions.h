// Exception entry and return of the Cortex-M0+ core, which the CPU library
// leaves out: on entry the 8-word frame is pushed on the main stack (aligned
// to 8 bytes, the alignment noted in the stacked xPSR), LR holds EXC_RETURN
// and the PC the handler's address; a return to EXC_RETURN pops the frame.
// Only Thread mode on the main stack is modelled: the firmware has no nested
// handlers and no process stack.
#pragma once

#include <stdint.h>

#include "fwemu/cycle_model.h"

struct uc_struct;

namespace fwemu::exceptions {

constexpr uint32_t EXC_RETURN_THREAD_MSP = 0xFFFFFFF9;
constexpr uint32_t XPSR_THUMB = 1u << 24;

// Entry: ARM's 15-cycle latency plus the vector read from flash. Return:
// 8 words unstacked and the pipeline refilled.
constexpr uint64_t ENTRY_CYCLES = 15 + FLASH_WAIT_STATES;
constexpr uint64_t RETURN_CYCLES = 10;

enum class Entry {
    Entered,
    FrameOutsideRam,  // `address`: where the frame would start (nothing is written)
    NoThumbHandler,   // the vector's Thumb bit is clear
};

// Takes an exception whose handler is at `vector`, interrupting the code at
// `returnAddress`. On FrameOutsideRam nothing is changed.
Entry enter(uc_struct* uc, uint32_t returnAddress, uint32_t vector, uint32_t& address);

enum class Return {
    Returned,
    Unmodelled,       // a return to a handler or to the process stack
    FrameOutsideRam,  // `address`: the stack pointer
};

// A branch to `pc`, an EXC_RETURN value, from a handler.
Return leave(uc_struct* uc, uint32_t pc, uint32_t& address);

}  // namespace fwemu::exceptions
