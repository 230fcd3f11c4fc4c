// USART0 for the runtime's one-line reports: polled, transmit only.
#include "platform/device/board.h"
#include "platform/device/registers.h"
#include "engine/serial.h"

namespace {

// 115200 baud: USART0CLKDIV 1 gives PCLK = the core clock, and
// baud = PCLK / (16 x DL x (1 + DIVADD / MULVAL)).
// 48 MHz: DL 26 with no fractional part gives 48e6 / 416 = 115385 baud;
// 12 MHz: DL 6 with 1 + 1/12 gives 12e6 / 104 = 115385 baud; 0.16 % fast both.
constexpr uint32_t CLOCK_DIVIDER = 1;
struct BaudSetting {
    uint32_t divisor, fdr;
};
constexpr BaudSetting BAUD_48MHZ = {26, reg::usart0::fdr(1, 0)};
constexpr BaudSetting BAUD_12MHZ = {6, reg::usart0::fdr(12, 1)};

// A pin handed to USART0 with the given pull mode.
void usartPin(uint32_t port, uint32_t pin, uint32_t mode) {
    const uint32_t address = reg::iocon::pin(port, pin);
    reg::at(address) = (reg::at(address) & ~(reg::iocon::FUNC_MASK | reg::iocon::MODE_MASK)) |
                       reg::unconfirmed::USART_FUNCTION | mode;
}

}  // namespace

namespace board {

void startSerial(uint32_t coreHz) {
    namespace u = reg::usart0;
    namespace nc = reg::unconfirmed;
    using reg::at;
    const BaudSetting baud = coreHz == PLL_HZ ? BAUD_48MHZ : BAUD_12MHZ;
    usartPin(nc::TXD_PORT, nc::TXD_PIN, reg::iocon::MODE_NONE);
    // The receive line is pulled up, so an unconnected pin reads as idle.
    usartPin(nc::RXD_PORT, nc::RXD_PIN, reg::iocon::MODE_PULL_UP);
    at(reg::syscon::USART0CLKDIV) = CLOCK_DIVIDER;
    at(u::LCR) = u::LCR_8N1 | u::LCR_DLAB;
    at(u::DLL) = baud.divisor & 0xFF;
    at(u::DLM) = baud.divisor >> 8;
    at(u::LCR) = u::LCR_8N1;
    at(u::FDR) = baud.fdr;
    at(u::FCR) = u::FCR_ENABLE_AND_RESET;
}

}  // namespace board

void serial::putByte(uint8_t b) {
    while (!(reg::at(reg::usart0::LSR) & reg::usart0::LSR_THRE)) {
    }
    reg::at(reg::usart0::THR) = b;
}
