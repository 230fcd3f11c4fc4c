// The chip's peripherals behind their addresses, as the emulator's memory
// accesses reach them. Each window of the memory map points at the
// peripheral behind it (fwemu/peripheral.h), but the GPIO port block's: its
// accesses are the LCD bus, which take the fast path straight to the GPIO,
// with no call through the table.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fwemu/apb_peripherals.h"
#include "fwemu/chip_map.h"
#include "fwemu/gpio.h"
#include "fwemu/peripheral.h"
#include "panel/panel.h"
#include "fwemu/system_control.h"

namespace fwemu {

class Chip {
public:
    Chip(Panel& panel, std::function<void(uint8_t)> serialSink);
    Chip(const Chip&) = delete;  // the window table points into it
    Chip& operator=(const Chip&) = delete;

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

    // A window of the memory map and the peripheral behind it (null: the
    // GPIO port block, on its fast path).
    struct Mapped {
        uint32_t base, size;
        Peripheral* device;
    };
    // The chip's windows (chip::WINDOWS, in its order), then any attached.
    const std::vector<Mapped>& windows() const { return windows_; }
    // Puts `device` behind a window of `size` bytes at `base`, outside the chip's own windows: what the
    // address-based read(), write() and peek() reach, and reset() resets. It
    // stays the caller's.
    void attach(uint32_t base, uint32_t size, Peripheral& device) { windows_.push_back({base, size, &device}); }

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
    const Mapped* mappedAt(uint32_t address) const;
    Peripheral& device(chip::Block block) const { return *windows_[static_cast<size_t>(block)].device; }
    const char* readFrom(Peripheral& device, uint32_t address, uint32_t offset, uint64_t now, uint32_t& value);
    const char* writeTo(Peripheral& device, uint32_t address, uint32_t offset, uint32_t value, uint64_t now);
    const char* checkFlashTiming();
    std::string failure_;
    // The pin interrupts (with the GPIO) and the system control space (with
    // the core's exceptions) keep their own forms; these put them behind
    // the interface.
    struct PintWindow final : Peripheral {
        explicit PintWindow(PinInterrupts& p) : pint(p) {}
        const char* read(uint32_t offset, uint64_t, uint32_t& value) override { return pint.read(offset, value); }
        const char* write(uint32_t offset, uint32_t value, uint64_t) override { return pint.write(offset, value); }
        const char* peek(uint32_t offset, uint64_t, uint32_t& value) const override {
            return pint.read(offset, value);  // const: a read changes nothing
        }
        void reset(uint64_t) override { pint.reset(); }
        void saveState(StateWriter& w) const override { pint.saveState(w); }
        void loadState(StateReader& r) override { pint.loadState(r); }
        PinInterrupts& pint;
    } pintWindow_{pint};
    struct ScsWindow final : Peripheral {
        explicit ScsWindow(SystemControl& s) : scs(s) {}
        const char* read(uint32_t offset, uint64_t now, uint32_t& value) override { return scs.read(offset, now, value); }
        const char* write(uint32_t offset, uint32_t value, uint64_t now) override {
            return scs.write(offset, value, now);
        }
        const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const override {
            return scs.peek(offset, now, value);
        }
        void reset(uint64_t now) override { scs.reset(now); }
        void saveState(StateWriter& w) const override { scs.saveState(w); }
        void loadState(StateReader& r) override { scs.loadState(r); }
        SystemControl& scs;
    } scsWindow_{scs};
    std::vector<Mapped> windows_;
};

}  // namespace fwemu
