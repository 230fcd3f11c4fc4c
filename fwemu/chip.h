// The chip's peripherals behind their addresses, as the emulator's memory
// accesses reach them. Each window of the memory map points at the
// peripheral behind it (fwemu/peripheral.h), but the GPIO port block's: its
// accesses are the LCD bus, which take the fast path straight to the GPIO,
// with no call through the table.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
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
    // The chip's windows (the GPIO port block's, then its rows below, in
    // the memory map's order), then any attached:
    // what the firmware's loads and stores, the address-based read(),
    // write() and peek() reach, what reset() resets and what a snapshot
    // holds (saveState, in this order).
    const std::vector<Mapped>& windows() const { return windows_; }
    // The window holding `address`, or nullptr.
    const Mapped* windowAt(uint32_t address) const {
        if (address - chip::GPIO_BASE < chip::GPIO_SIZE)
            return &windows_.front();  // the LCD bus's, first in the table, found without a search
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

private:
    // The window table, declared first so that the rows below can fill it:
    // the GPIO port block's window, then each placed peripheral's as it is
    // made, in the order of the members.
    std::vector<Mapped> windows_{{chip::GPIO_BASE, chip::GPIO_SIZE, nullptr, true, false}};
    std::function<void(uint8_t)> serialSink_;  // the serial port's, for its row

    // A peripheral model put behind its window as it is made: a member of
    // this kind is a row of the window table. `raisesEvents`: an access may
    // make an exception pending or request a reset.
    template <class Model>
    struct Placed final : Model {
        template <class... Wiring>
        Placed(Chip& chip, uint32_t base, uint32_t size, bool raisesEvents, Wiring&&... wiring)
            : Model(std::forward<Wiring>(wiring)...) {
            chip.windows_.push_back({base, size, this, false, raisesEvents});
        }
    };

    // The pin interrupts (with the GPIO) and the system control space (with
    // the core's exceptions) keep their own forms; these put them behind
    // the interface.
    struct PintWindow : Peripheral {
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
    };
    struct ScsWindow : Peripheral {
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
    };

public:
    // The board around the chip (the LCD bus to the panel), which the GPIO
    // block's pins are wired to.
    Board board;
    Gpio gpio;
    PinInterrupts pint;
    SystemControl scs;

private:
    // The window table's rows, in the memory map's order (which is also
    // their order in a snapshot): each peripheral at its base, with its
    // window's size and what it needs wired to it. A new peripheral is its
    // own file and a row here.
    Placed<PintWindow> pintWindow_{*this, chip::PINT_BASE, chip::PINT_SIZE, true, pint};
    Placed<ScsWindow> scsWindow_{*this, chip::SCS_BASE, chip::SCS_SIZE, true, scs};

public:
    Placed<Syscon> syscon{*this, chip::SYSCON_BASE, chip::APB_BLOCK, false, pint};
    Placed<Iocon> iocon{*this, chip::IOCON_BASE, chip::APB_BLOCK, false};
    Placed<FlashControl> flash{*this, chip::FLASHCTRL_BASE, chip::APB_BLOCK, false};
    Placed<RealTimeClock> rtc{*this, chip::RTC_BASE, chip::APB_BLOCK, false};
    Placed<Usart> usart{*this, chip::USART0_BASE, chip::APB_BLOCK, false, serialSink_};

private:
    const char* readFrom(Peripheral& device, uint32_t address, uint32_t offset, uint64_t now, uint32_t& value);
    const char* writeTo(Peripheral& device, uint32_t address, uint32_t offset, uint32_t value, uint64_t now);
    const char* checkFlashTiming();
    std::string failure_;
};

}  // namespace fwemu
