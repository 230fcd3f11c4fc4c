// Where the device puts the code that must run fast.
#pragma once

// Marks the per-pixel loops: they run from RAM. At 48 MHz every flash access
// takes 3 clocks (two wait states, no accelerator), so a loop fetched from
// flash would spend most of its time waiting for its own instructions; RAM
// answers in one clock. The start-up copies the .ramfunc section from flash to
// RAM with .data. RAM is 256 MB away from flash, beyond the reach of BL, so
// calls to these functions load the address and use BLX (long_call); noinline
// keeps them from being copied back into their callers in flash.
#define TARGET_HOT_CODE __attribute__((section(".ramfunc"), noinline, long_call))
