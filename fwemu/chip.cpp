#include "chip.h"

#include "chip_map.h"

namespace fwemu {

Chip::Chip(Panel& panel, std::function<void(uint8_t)> serialSink)
    : gpio(panel), syscon(pint), usart(std::move(serialSink)) {}

void Chip::reset(uint64_t now) {
    gpio.reset();
    pint.reset();
    scs.reset(now);
    syscon.reset();
    iocon.reset();
    flash.reset();
    rtc.reset();
    usart.reset();
}

const char* Chip::read(const chip::Window& w, uint32_t offset, uint64_t now, uint32_t& v) {
    switch (w.block) {
    case chip::Block::Gpio:
        return gpio.read(offset, v);
    case chip::Block::PinInterrupts:
        return pint.read(offset, v);
    case chip::Block::SystemControl:
        return scs.read(offset, now, v);
    case chip::Block::Syscon:
        return syscon.read(offset, v);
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

const char* Chip::write(const chip::Window& w, uint32_t offset, uint32_t v, uint64_t now) {
    switch (w.block) {
    case chip::Block::Gpio:
        return gpio.write(offset, v);
    case chip::Block::PinInterrupts:
        return pint.write(offset, v);
    case chip::Block::SystemControl:
        return scs.write(offset, v, now);
    case chip::Block::Syscon:
        return syscon.write(offset, v);
    case chip::Block::Iocon:
        return iocon.write(offset, v);
    case chip::Block::FlashControl:
        return flash.write(offset, v);
    case chip::Block::Rtc:
        return rtc.write(offset, v, now);
    case chip::Block::Usart0:
        return usart.write(offset, v);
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
