// The device's board start-up, called in this order by the reset handler.
#pragma once

#include <stdint.h>

namespace board {

// The 12 MHz internal oscillator through the system PLL to 48 MHz.
void startClocks();
// Clock gates, the millisecond clock, button and LCD pins, the LCD
// controller, the serial port and the pin interrupts of Reset and Flash.
void startPeripherals();

// The millisecond clock: SysTick running, boot time read from the RTC.
void startClock();
// At least `ms` milliseconds by the clock (which must be running).
void waitMillis(uint32_t ms);

// USART0 at 115200 baud, 8N1.
void startSerial();

}  // namespace board
