// USART0 for the runtime's one-line reports: polled, transmit only.
#include "platform/device/board.h"
#include "platform/device/registers.h"
#include "platform/engine/serial.h"

namespace {

// 115200 baud from the 48 MHz clock: USART0CLKDIV 1 gives PCLK = 48 MHz, and
// baud = PCLK / (16 x DL x (1 + DIVADD / MULVAL)). DL = 26 with no fractional
// part (FDR MULVAL 1, DIVADD 0) gives 48e6 / 416 = 115385 baud, 0.16 % fast.
constexpr uint32_t CLOCK_DIVIDER = 1;
constexpr uint32_t DIVISOR = 26;
constexpr uint32_t FDR_NO_FRACTION = 0x10;  // MULVAL 1 (bits 7:4), DIVADD 0

// A pin handed to USART0, with no pull.
void usartPin(uint32_t port, uint32_t pin) {
    const uint32_t address = reg::iocon::pin(port, pin);
    reg::at(address) = (reg::at(address) & ~(reg::iocon::FUNC_MASK | reg::iocon::MODE_MASK)) |
                       reg::unconfirmed::USART_FUNCTION;
}

}  // namespace

namespace board {

void startSerial() {
    namespace u = reg::usart0;
    namespace nc = reg::unconfirmed;
    using reg::at;
    usartPin(nc::TXD_PORT, nc::TXD_PIN);
    usartPin(nc::RXD_PORT, nc::RXD_PIN);
    at(reg::syscon::USART0CLKDIV) = CLOCK_DIVIDER;
    at(u::LCR) = u::LCR_8N1 | u::LCR_DLAB;
    at(u::DLL) = DIVISOR & 0xFF;
    at(u::DLM) = DIVISOR >> 8;
    at(u::LCR) = u::LCR_8N1;
    at(u::FDR) = FDR_NO_FRACTION;
    at(u::FCR) = u::FCR_ENABLE_AND_RESET;
}

}  // namespace board

void serial::putByte(uint8_t b) {
    while (!(reg::at(reg::usart0::LSR) & reg::usart0::LSR_THRE)) {
    }
    reg::at(reg::usart0::THR) = b;
}
