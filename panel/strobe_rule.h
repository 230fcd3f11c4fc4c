// The write strobe the panel's controller is driven with, in core clock
// cycles: the rule every routine that pulses WR keeps, and the one the
// emulated chip holds the firmware to.
//
// The controller latches the word on the bus at WR's rising edge. Its data
// sheet's write-cycle minimums are not known here (controllers of its family
// are rated in the tens of nanoseconds for each of WR low and WR high), so
// the rule is the tightest the firmware's schedules allow: WR low for at
// least 2 cycles, then WR high for at least 2 before it falls again, so at
// least 4 cycles a write (41.7 ns, 41.7 ns and 83 ns at 48 MHz). CD and the
// data lines are stored at least one cycle before WR falls and left alone
// until it rises.
//
// With the GPIO block on the single-cycle I/O port a store takes effect in
// its own cycle, so one instruction between two WR stores makes 2 cycles.
#pragma once

#include <stdint.h>

struct StrobeRule {
    uint32_t wrLowCycles;   // from WR's falling edge to its rising edge
    uint32_t wrHighCycles;  // from a rising edge to the next falling edge
};

constexpr StrobeRule STROBE_RULE = {2, 2};

// CD and the data lines: stored this many cycles or more before WR falls.
constexpr uint32_t STROBE_SETUP_CYCLES = 1;
