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

const char* Chip::read(uint32_t a, uint64_t now, uint32_t& v) {
    using namespace chip;
    if (a - GPIO_BASE < GPIO_SIZE)
        return gpio.read(a - GPIO_BASE, v);
    if (a - PINT_BASE < PINT_SIZE)
        return pint.read(a - PINT_BASE, v);
    if (a - SCS_BASE < SCS_SIZE)
        return scs.read(a - SCS_BASE, now, v);
    if (a - SYSCON_BASE < APB_BLOCK)
        return syscon.read(a - SYSCON_BASE, v);
    if (a - IOCON_BASE < APB_BLOCK)
        return iocon.read(a - IOCON_BASE, v);
    if (a - FLASHCTRL_BASE < APB_BLOCK)
        return flash.read(a - FLASHCTRL_BASE, v);
    if (a - RTC_BASE < APB_BLOCK)
        return rtc.read(a - RTC_BASE, now, v);
    if (a - USART0_BASE < APB_BLOCK)
        return usart.read(a - USART0_BASE, v);
    return "no peripheral here";
}

const char* Chip::write(uint32_t a, uint32_t v, uint64_t now) {
    using namespace chip;
    if (a - GPIO_BASE < GPIO_SIZE)
        return gpio.write(a - GPIO_BASE, v);
    if (a - PINT_BASE < PINT_SIZE)
        return pint.write(a - PINT_BASE, v);
    if (a - SCS_BASE < SCS_SIZE)
        return scs.write(a - SCS_BASE, v, now);
    if (a - SYSCON_BASE < APB_BLOCK)
        return syscon.write(a - SYSCON_BASE, v);
    if (a - IOCON_BASE < APB_BLOCK)
        return iocon.write(a - IOCON_BASE, v);
    if (a - FLASHCTRL_BASE < APB_BLOCK)
        return flash.write(a - FLASHCTRL_BASE, v);
    if (a - RTC_BASE < APB_BLOCK)
        return rtc.write(a - RTC_BASE, v, now);
    if (a - USART0_BASE < APB_BLOCK)
        return usart.write(a - USART0_BASE, v);
    return "no peripheral here";
}

}  // namespace fwemu
