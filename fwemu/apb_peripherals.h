// The chip's APB peripherals that the firmware sets up: clocks and power
// (SYSCON), pin functions (IOCON), flash timing, the real-time clock and the
// serial port. Registers without an effect here keep what is written; reads
// of registers these models lack stop the run.
//
// Reset values the firmware might read back before writing are our best
// reading of the chip's documentation; they live in the tables of each model's file.
#pragma once

#include "fwemu/flash_control.h"
#include "fwemu/iocon.h"
#include "fwemu/real_time_clock.h"
#include "fwemu/register_file.h"
#include "fwemu/syscon.h"
#include "fwemu/usart.h"
