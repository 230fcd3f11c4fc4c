// The device's board start-up, called in this order by the reset handler.
#pragma once

#include <stdint.h>

namespace board {

constexpr uint32_t IRC_HZ = 12000000;  // the internal oscillator
constexpr uint32_t PLL_HZ = 48000000;  // through the system PLL
// Said on the serial port when the PLL did not lock and the demo runs on the IRC.
constexpr const char* PLL_FALLBACK_LINE = "PLL did not lock: running on the 12 MHz internal oscillator\n";

// The 12 MHz internal oscillator through the system PLL to 48 MHz; if the
// PLL does not lock in a few milliseconds, the internal oscillator itself.
// Returns the core clock, PLL_HZ or IRC_HZ. Uses no variable (RAM is not
// laid out yet).
uint32_t startClocks();
// Clock gates, the millisecond clock, button and LCD pins, the LCD
// controller, the serial port (with the fallback line when the core runs on
// the IRC) and the pin interrupts of Reset and Flash.
void startPeripherals(uint32_t coreHz);

// The millisecond clock: SysTick running, boot time read from the RTC.
void startClock(uint32_t coreHz);
// At least `ms` milliseconds by the clock (which must be running).
void waitMillis(uint32_t ms);

// USART0 at 115200 baud, 8N1.
void startSerial(uint32_t coreHz);

}  // namespace board
