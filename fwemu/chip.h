// The chip's peripherals behind their addresses, as the emulator's memory
// accesses reach them.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fwemu/apb_peripherals.h"
#include "fwemu/chip_map.h"
#include "fwemu/gpio.h"
#include "panel/panel.h"
#include "fwemu/system_control.h"

namespace fwemu {

class Chip {
public:
    Chip(Panel& panel, std::function<void(uint8_t)> serialSink);

    // Every peripheral as after a system reset (the RTC runs on; the panel
    // and the levels on the input pins are outside the chip).
    void reset(uint64_t now);

    // nullptr, or why the access has no model or the chip would refuse it.
    // `now` is the cycle count.
    const char* read(uint32_t address, uint64_t now, uint32_t& value);
    const char* write(uint32_t address, uint32_t value, uint64_t now);
    // The same within a window of the memory map, `offset` bytes in.
    const char* read(const chip::Window& window, uint32_t offset, uint64_t now, uint32_t& value);
    const char* write(const chip::Window& window, uint32_t offset, uint32_t value, uint64_t now);

    // The debugger's read of the word at `address`: nullptr with what the
    // firmware would read there, changing nothing (not even the access log),
    // or why it cannot be had: no register, not a whole aligned word, or a
    // read that has an effect on the chip.
    const char* peek(uint32_t address, uint64_t now, uint32_t& value) const;

    // The firmware's register accesses outside the GPIO port block (whose
    // writes are the LCD bus), in order, while `logAccesses` is set: every
    // write, a refused one included, and every read with what it returned.
    // `pc` is the instruction's address, which the emulator keeps in
    // `instructionAddress` while the log is kept.
    struct RegisterAccess {
        bool write;
        uint32_t address, value, pc;
    };
    bool logAccesses = false;
    uint32_t instructionAddress = 0;
    std::vector<RegisterAccess> accessLog;

    // The board around the chip (the LCD bus to the panel), which the GPIO
    // block's pins are wired to.
    Board board;
    Gpio gpio;
    PinInterrupts pint;
    SystemControl scs;
    Syscon syscon;
    Iocon iocon;
    FlashControl flash;
    RealTimeClock rtc;
    Usart usart;

private:
    const char* readPeripheral(const chip::Window& window, uint32_t offset, uint64_t now, uint32_t& value);
    const char* checkFlashTiming();
    std::string failure_;
};

}  // namespace fwemu
