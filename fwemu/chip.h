// The chip's peripherals behind their addresses, as the emulator's memory
// accesses reach them.
#pragma once

#include <stdint.h>

#include <functional>

#include "apb_peripherals.h"
#include "chip_map.h"
#include "gpio.h"
#include "panel/panel.h"
#include "system_control.h"

namespace fwemu {

class Chip {
public:
    Chip(Panel& panel, std::function<void(uint8_t)> serialSink);

    // Every peripheral as after a system reset (the RTC runs on; the panel
    // and the levels on the input pins are outside the chip).
    void reset(uint64_t now);

    // nullptr, or why the access has no model. `now` is the cycle count.
    const char* read(uint32_t address, uint64_t now, uint32_t& value);
    const char* write(uint32_t address, uint32_t value, uint64_t now);
    // The same within a window of the memory map, `offset` bytes in.
    const char* read(const chip::Window& window, uint32_t offset, uint64_t now, uint32_t& value);
    const char* write(const chip::Window& window, uint32_t offset, uint32_t value, uint64_t now);

    Gpio gpio;
    PinInterrupts pint;
    SystemControl scs;
    Syscon syscon;
    Iocon iocon;
    FlashControl flash;
    RealTimeClock rtc;
    Usart usart;
};

}  // namespace fwemu
