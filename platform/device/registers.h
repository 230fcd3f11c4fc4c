// The chip's peripheral registers that this firmware touches, and nothing else.
//
// Addresses and bit positions come from the chip's public documentation. The
// values we could not confirm on the hardware are gathered in `unconfirmed`
// at the end, so there is one place to change them. README.md beside this file
// lists every address the firmware reads or writes.
#pragma once

#include <stdint.h>

namespace reg {

// A memory-mapped 32-bit register at a fixed address.
inline volatile uint32_t& at(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline volatile uint8_t& byteAt(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }

// ---- GPIO port block (on the core's single-cycle I/O port) ----
namespace gpio {
constexpr uint32_t BASE = 0xA0000000;
// Byte pin: reads 0 or 1, the level of one pin.
constexpr uint32_t bytePin(uint32_t port, uint32_t pin) { return BASE + 0x20 * port + pin; }
constexpr uint32_t dir(uint32_t port) { return BASE + 0x2000 + 4 * port; }
constexpr uint32_t mask(uint32_t port) { return BASE + 0x2080 + 4 * port; }
// Masked pin: a write changes only the pins whose MASK bit is 0.
constexpr uint32_t mpin(uint32_t port) { return BASE + 0x2180 + 4 * port; }
constexpr uint32_t set(uint32_t port) { return BASE + 0x2200 + 4 * port; }
constexpr uint32_t clr(uint32_t port) { return BASE + 0x2280 + 4 * port; }
}  // namespace gpio

// ---- SYSCON ----
namespace syscon {
constexpr uint32_t BASE = 0x40048000;
constexpr uint32_t SYSPLLCTRL = BASE + 0x008;
constexpr uint32_t SYSPLLSTAT = BASE + 0x00C;
constexpr uint32_t SYSPLLCLKSEL = BASE + 0x040;
constexpr uint32_t SYSPLLCLKUEN = BASE + 0x044;
constexpr uint32_t MAINCLKSEL = BASE + 0x070;
constexpr uint32_t MAINCLKUEN = BASE + 0x074;
constexpr uint32_t SYSAHBCLKDIV = BASE + 0x078;
constexpr uint32_t SYSAHBCLKCTRL = BASE + 0x080;
constexpr uint32_t USART0CLKDIV = BASE + 0x098;
constexpr uint32_t pintsel(uint32_t k) { return BASE + 0x178 + 4 * k; }
constexpr uint32_t PDRUNCFG = BASE + 0x238;

constexpr uint32_t PLL_LOCK = 1u << 0;           // SYSPLLSTAT
constexpr uint32_t PD_IRC = 1u << 1;             // PDRUNCFG: 1 = powered down
constexpr uint32_t PD_SYSPLL = 1u << 7;
// PDRUNCFG's reserved bits take fixed values on every write, whatever they
// read back: bits 11, 14 and 15 as 1, bits 9 and 12 as 0, none above 15. The
// bits the firmware may change are those of PDRUNCFG_WRITABLE.
constexpr uint32_t PDRUNCFG_WRITABLE = 0x25FF;
constexpr uint32_t PDRUNCFG_RESERVED_ONES = 0xC800;
constexpr uint32_t CLKSEL_IRC = 0;               // SYSPLLCLKSEL
constexpr uint32_t MAINCLK_PLL_OUT = 3;          // MAINCLKSEL
// SYSAHBCLKCTRL clock gates.
constexpr uint32_t AHB_GPIO = 1u << 6;
constexpr uint32_t AHB_USART0 = 1u << 12;
constexpr uint32_t AHB_IOCON = 1u << 16;
constexpr uint32_t AHB_PINT = 1u << 19;
constexpr uint32_t AHB_RTC = 1u << 30;
}  // namespace syscon

// ---- Flash controller ----
namespace flash {
constexpr uint32_t FLASHCFG = 0x4003C010;
constexpr uint32_t ACCESS_TIME_MASK = 3u;        // bits 1:0 = clocks - 1
constexpr uint32_t accessTime(uint32_t clocks) { return clocks - 1; }
}  // namespace flash

// ---- IOCON (pin functions) ----
namespace iocon {
constexpr uint32_t BASE = 0x40044000;
constexpr uint32_t pin(uint32_t port, uint32_t n) {
    return port == 0 ? BASE + 4 * n
         : port == 1 ? BASE + 0x60 + 4 * n
         : n < 2     ? BASE + 0xF0 + 4 * n
                     : BASE + 0xF4 + 4 * n;
}
constexpr uint32_t FUNC_MASK = 7u << 0;
constexpr uint32_t MODE_MASK = 3u << 3;
constexpr uint32_t MODE_NONE = 0u << 3;
constexpr uint32_t MODE_PULL_DOWN = 1u << 3;
constexpr uint32_t MODE_PULL_UP = 2u << 3;
constexpr uint32_t DIGITAL = 1u << 7;            // on analog-capable pins; set at reset elsewhere
}  // namespace iocon

// ---- Pin interrupts ----
namespace pint {
constexpr uint32_t BASE = 0xA0004000;
constexpr uint32_t ISEL = BASE + 0x00;           // 0 = edge
constexpr uint32_t SIENR = BASE + 0x08;          // set: rising-edge interrupt on
constexpr uint32_t CIENF = BASE + 0x18;          // clear: falling-edge interrupt off
constexpr uint32_t RISE = BASE + 0x1C;           // write 1: forget a seen rising edge
constexpr uint32_t FALL = BASE + 0x20;
constexpr uint32_t IST = BASE + 0x24;            // write 1: clear the edge interrupt
// PINTSEL's number for a pin: port 0 pins 0-23 are 0-23, port 1 pin n is 24 + n.
constexpr uint32_t selectNumber(uint32_t port, uint32_t pin) { return port == 0 ? pin : 24 + pin; }
}  // namespace pint

// ---- USART0 (16550 style) ----
namespace usart0 {
constexpr uint32_t BASE = 0x40008000;
constexpr uint32_t THR = BASE + 0x00;            // DLL while LCR.DLAB = 1
constexpr uint32_t DLL = BASE + 0x00;
constexpr uint32_t DLM = BASE + 0x04;            // IER while DLAB = 0
constexpr uint32_t FCR = BASE + 0x08;
constexpr uint32_t LCR = BASE + 0x0C;
constexpr uint32_t LSR = BASE + 0x14;
constexpr uint32_t FDR = BASE + 0x28;
// FDR: baud = PCLK / (16 x DL x (1 + DIVADD / MULVAL)); MULVAL bits 7:4, DIVADD 3:0.
constexpr uint32_t fdr(uint32_t mulval, uint32_t divadd) { return mulval << 4 | divadd; }
constexpr uint32_t LCR_8N1 = 3u;                 // 8 data bits, no parity, 1 stop bit
constexpr uint32_t LCR_DLAB = 1u << 7;
constexpr uint32_t FCR_ENABLE_AND_RESET = 7u;    // FIFOs on, both emptied
constexpr uint32_t LSR_THRE = 1u << 5;           // room in the transmit holding register
}  // namespace usart0

// ---- RTC ----
namespace rtc {
constexpr uint32_t COUNT = 0x40024008;           // seconds
}

// ---- Core: SysTick, NVIC, system control ----
namespace systick {
constexpr uint32_t CSR = 0xE000E010;
constexpr uint32_t RVR = 0xE000E014;
constexpr uint32_t CVR = 0xE000E018;
constexpr uint32_t ENABLE = 1u << 0;
constexpr uint32_t TICKINT = 1u << 1;
constexpr uint32_t CLKSOURCE_CPU = 1u << 2;
constexpr uint32_t COUNTFLAG = 1u << 16;         // counted to 0 since CSR was last read
}  // namespace systick

namespace nvic {
constexpr uint32_t ISER = 0xE000E100;
constexpr uint32_t ICPR = 0xE000E280;
}

namespace scb {
constexpr uint32_t AIRCR = 0xE000ED0C;
constexpr uint32_t AIRCR_SYSTEM_RESET = 0x05FA0004;  // key and SYSRESETREQ
}

// ---- Values we hold as our best reading but have not confirmed on the chip ----
namespace unconfirmed {
// The GPIO function of a pin's IOCON FUNC field. PIO0_0 is the reset input at
// function 0 and GPIO at 1; every other pin used here is GPIO at function 0.
constexpr uint32_t gpioFunction(uint32_t port, uint32_t pin) { return port == 0 && pin == 0 ? 1 : 0; }
// USART0's transmit and receive pins and their IOCON function.
constexpr uint32_t TXD_PORT = 0, TXD_PIN = 19, RXD_PORT = 0, RXD_PIN = 18, USART_FUNCTION = 1;
// FLASHCFG is changed read-modify-write in bits 1:0 only, so its other bits
// keep what the chip holds at reset.
// PLL: M = 4 (MSEL 3, bits 4:0), P = 2 (PSEL 1, bits 6:5): 12 MHz x 4 = 48 MHz,
// oscillator at 48 x 2P = 192 MHz.
constexpr uint32_t SYSPLLCTRL_48MHZ = 0x23;
}  // namespace unconfirmed

}  // namespace reg
