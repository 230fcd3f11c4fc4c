// Where the chip's memories and peripheral blocks sit, and its clock.
#pragma once

#include <stdint.h>

namespace fwemu::chip {

constexpr uint32_t FLASH_BASE = 0x00000000;
constexpr uint32_t FLASH_SIZE = 256 * 1024;
constexpr uint32_t RAM_BASE = 0x10000000;
constexpr uint32_t RAM_SIZE = 32 * 1024;
constexpr uint32_t RAM_END = RAM_BASE + RAM_SIZE;

constexpr uint32_t USART0_BASE = 0x40008000;
constexpr uint32_t RTC_BASE = 0x40024000;
constexpr uint32_t FLASHCTRL_BASE = 0x4003C000;
constexpr uint32_t IOCON_BASE = 0x40044000;
constexpr uint32_t SYSCON_BASE = 0x40048000;
constexpr uint32_t APB_BLOCK = 0x4000;  // each peripheral's window on the APB

constexpr uint32_t GPIO_BASE = 0xA0000000;  // the port block, on the single-cycle I/O port
constexpr uint32_t GPIO_SIZE = 0x4000;
constexpr uint32_t PINT_BASE = 0xA0004000;
constexpr uint32_t PINT_SIZE = 0x1000;

constexpr uint32_t SCS_BASE = 0xE000E000;  // SysTick, NVIC and the system control block
constexpr uint32_t SCS_SIZE = 0x1000;

constexpr uint64_t CPU_HZ = 48000000;
constexpr uint64_t CYCLES_PER_MS = CPU_HZ / 1000;

inline bool inFlash(uint32_t a) { return a < FLASH_BASE + FLASH_SIZE; }
inline bool inRam(uint32_t a) { return a >= RAM_BASE && a < RAM_END; }

}  // namespace fwemu::chip
