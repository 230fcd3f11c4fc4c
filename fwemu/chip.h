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
        bool singleCycle;   // on the core's single-cycle I/O port
        bool raisesEvents;  // an access may make an exception pending or request a reset
    };
    // The chip's windows (chip::WINDOWS, in its order), then any attached:
    // what the firmware's loads and stores, the address-based read(),
    // write() and peek() reach, what reset() resets and what a snapshot
    // holds (saveState, in this order).
    const std::vector<Mapped>& windows() const { return windows_; }
    // The window holding `address`, or nullptr.
    const Mapped* windowAt(uint32_t address) const {
        if (address - chip::GPIO_BASE < chip::GPIO_SIZE)
            return &windows_.front();  // the LCD bus's, first in the table: no search
        for (const Mapped& m : windows_)
            if (address - m.base < m.size)
                return &m;
        return nullptr;
    }
    // Puts `device` behind a window of `size` bytes at `base`, outside the
    // chip's own windows. It stays the caller's; its state follows the
    // chip's own in a snapshot.
    void attach(uint32_t base, uint32_t size, Peripheral& device) {
        windows_.push_back({base, size, &device, false, true});
    }

    // An access within `window`, `offset` bytes in: the GPIO port block's
    // inline, to the GPIO; any other's through the interface.
    const char* read(const Mapped& window, uint32_t offset, uint64_t now, uint32_t& value) {
        if (!window.device)
            return gpio.read(offset, value);
        return readFrom(*window.device, window.base + offset, offset, now, value);
    }
    const char* write(const Mapped& window, uint32_t offset, uint32_t value, uint64_t now) {
        if (!window.device)
            return gpio.write(offset, value, now);
        return writeTo(*window.device, window.base + offset, offset, value, now);
    }

    // Every peripheral's state behind the table, in its order (the GPIO
    // block's, with the board, is the emulator's to save).
    void saveState(StateWriter& w) const;
    // Read back into the running peripherals, answering what they held
    // before, which restoreState() puts back (after a bad state: the reader
    // failed here or in what follows).
    std::vector<uint8_t> loadState(StateReader& r);
    void restoreState(const std::vector<uint8_t>& before);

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
