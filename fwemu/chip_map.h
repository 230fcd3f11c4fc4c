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

// The peripheral blocks, each behind one window of the memory map: the one
// list that the emulator maps and the chip dispatches by.
enum class Block : uint8_t { Gpio, PinInterrupts, SystemControl, Syscon, Iocon, FlashControl, Rtc, Usart0 };
struct Window {
    uint32_t base, size;
    Block block;
    bool singleCycle;  // on the core's single-cycle I/O port
    bool raisesEvents; // a write may make an exception pending or request a reset
};
inline constexpr Window WINDOWS[] = {
    {GPIO_BASE, GPIO_SIZE, Block::Gpio, true, false},
    {PINT_BASE, PINT_SIZE, Block::PinInterrupts, false, true},
    {SCS_BASE, SCS_SIZE, Block::SystemControl, false, true},
    {SYSCON_BASE, APB_BLOCK, Block::Syscon, false, false},
    {IOCON_BASE, APB_BLOCK, Block::Iocon, false, false},
    {FLASHCTRL_BASE, APB_BLOCK, Block::FlashControl, false, false},
    {RTC_BASE, APB_BLOCK, Block::Rtc, false, false},
    {USART0_BASE, APB_BLOCK, Block::Usart0, false, false},
};

// The window holding `a`, or nullptr.
inline const Window* windowAt(uint32_t a) {
    for (const Window& w : WINDOWS)
        if (a - w.base < w.size)
            return &w;
    return nullptr;
}

constexpr uint64_t CPU_HZ = 48000000;
constexpr uint64_t CYCLES_PER_MS = CPU_HZ / 1000;

inline bool inFlash(uint32_t a) { return a < FLASH_BASE + FLASH_SIZE; }
inline bool inRam(uint32_t a) { return a >= RAM_BASE && a < RAM_END; }

}  // namespace fwemu::chip
