#include "fwemu/chip.h"

#include <stdio.h>

#include "fwemu/chip_map.h"

namespace fwemu {
namespace {

// The flash's access time in system clocks that a core clock needs: our
// reading of the manual's table (1 up to 20 MHz, 2 up to 40 MHz, 3 up to 50).
uint32_t flashClocksNeeded(uint64_t hz) { return hz <= 20000000 ? 1 : hz <= 40000000 ? 2 : 3; }

}  // namespace

Chip::Chip(Panel& panel, std::function<void(uint8_t)> serialSink)
    : board(panel, &instructionAddress), gpio(board), syscon(pint), usart(std::move(serialSink)) {}

void Chip::reset(uint64_t now) {
    gpio.reset();
    pint.reset();
    scs.reset(now);
    syscon.reset();  // its options stay
    iocon.reset();
    flash.reset();
    rtc.reset();
    usart.reset();
}

const char* Chip::read(const chip::Window& w, uint32_t offset, uint64_t now, uint32_t& v) {
    if (w.block == chip::Block::Gpio)
        return gpio.read(offset, v);
    const char* why = readPeripheral(w, offset, now, v);
    if (logAccesses)
        accessLog.push_back({false, w.base + offset, why ? 0 : v, instructionAddress});
    return why;
}

const char* Chip::readPeripheral(const chip::Window& w, uint32_t offset, uint64_t now, uint32_t& v) {
    switch (w.block) {
    case chip::Block::Gpio:
        return gpio.read(offset, v);
    case chip::Block::PinInterrupts:
        return pint.read(offset, v);
    case chip::Block::SystemControl:
        return scs.read(offset, now, v);
    case chip::Block::Syscon:
        return syscon.read(offset, now, v);
    case chip::Block::Iocon:
        return iocon.read(offset, v);
    case chip::Block::FlashControl:
        return flash.read(offset, v);
    case chip::Block::Rtc:
        return rtc.read(offset, now, v);
    case chip::Block::Usart0:
        return usart.read(offset, v);
    }
    return "no peripheral here";
}

// Whatever changed the clock or the flash's access time: the flash must keep
// up with the clock.
const char* Chip::checkFlashTiming() {
    const uint64_t hz = syscon.coreHz();
    const uint32_t clocks = flash.accessClocks(), needed = flashClocksNeeded(hz);
    if (clocks >= needed)
        return nullptr;
    char buf[160];
    snprintf(buf, sizeof buf,
             "the chip would read flash wrongly at this clock: %llu MHz with %u flash clocks (FLASHCFG), %u needed",
             static_cast<unsigned long long>(hz / 1000000), clocks, needed);
    failure_ = buf;
    return failure_.c_str();
}

const char* Chip::write(const chip::Window& w, uint32_t offset, uint32_t v, uint64_t now) {
    if (w.block == chip::Block::Gpio)
        return gpio.write(offset, v, now);
    if (logAccesses)
        accessLog.push_back({true, w.base + offset, v, instructionAddress});
    switch (w.block) {
    case chip::Block::Gpio:
        return gpio.write(offset, v, now);
    case chip::Block::PinInterrupts:
        return pint.write(offset, v);
    case chip::Block::SystemControl:
        return scs.write(offset, v, now);
    case chip::Block::Syscon:
        if (const char* why = syscon.write(offset, v, now))
            return why;
        return checkFlashTiming();
    case chip::Block::Iocon:
        return iocon.write(offset, v);
    case chip::Block::FlashControl:
        if (const char* why = flash.write(offset, v))
            return why;
        return checkFlashTiming();
    case chip::Block::Rtc:
        return rtc.write(offset, v, now);
    case chip::Block::Usart0:
        return usart.write(offset, v);
    }
    return "no peripheral here";
}

const char* Chip::peek(uint32_t a, uint64_t now, uint32_t& v) const {
    const chip::Window* w = chip::windowAt(a);
    if (!w)
        return "no peripheral here";
    if (a & 3)
        return "peripheral registers are read as whole aligned words";
    const uint32_t offset = a - w->base;
    switch (w->block) {
    case chip::Block::Gpio:
        return gpio.read(offset, v);  // const: a read changes nothing
    case chip::Block::PinInterrupts:
        return pint.read(offset, v);  // const too
    case chip::Block::SystemControl:
        return scs.peek(offset, now, v);
    case chip::Block::Syscon:
        return syscon.peek(offset, now, v);
    case chip::Block::Iocon:
        return iocon.peek(offset, v);
    case chip::Block::FlashControl:
        return flash.peek(offset, v);
    case chip::Block::Rtc:
        return rtc.peek(offset, now, v);
    case chip::Block::Usart0:
        return usart.peek(offset, v);
    }
    return "no peripheral here";
}

const char* Chip::read(uint32_t a, uint64_t now, uint32_t& v) {
    const chip::Window* w = chip::windowAt(a);
    return w ? read(*w, a - w->base, now, v) : "no peripheral here";
}

const char* Chip::write(uint32_t a, uint32_t v, uint64_t now) {
    const chip::Window* w = chip::windowAt(a);
    return w ? write(*w, a - w->base, v, now) : "no peripheral here";
}

}  // namespace fwemu
