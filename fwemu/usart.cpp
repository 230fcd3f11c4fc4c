/*
 * Models the serial port's registers: an access is decoded by its offset and answers nullptr, or a
 * text saying why it was refused. Bit 7 of LCR (DLAB) turns offsets 0x00 and 0x04 into the divisor
 * latch, kept outside the register file; with it clear, a write to 0x00 goes straight to the sink.
 */
#include "fwemu/usart.h"

#include "panel/state_stream.h"

namespace fwemu {
namespace {

constexpr uint32_t U_THR = 0x00, U_IER = 0x04, U_IIR = 0x08, U_LCR = 0x0C, U_LSR = 0x14;
constexpr uint32_t LSR_THRE_TEMT = 0x60;
const RegisterFile::Reg USART_REGS[] = {
    {U_IER, 0x00}, {U_LCR, 0x00}, {0x10, 0x00} /* MCR */, {0x1C, 0x00} /* SCR */,
    {0x20, 0x00} /* ACR */, {0x28, 0x10} /* FDR */, {0x30, 0x80} /* TER */,
};

}  // namespace

Usart::Usart(std::function<void(uint8_t)> sink) : sink_(std::move(sink)), regs_(USART_REGS) {}

const char* Usart::read(uint32_t off, uint64_t, uint32_t& v) {
    switch (off) {
    case U_THR:
        v = dlab() ? dll_ : 0;  // nothing is ever received
        return nullptr;
    case U_IER:
        v = dlab() ? dlm_ : regs_.at(U_IER);
        return nullptr;
    case U_IIR:
        v = 0x01;  // no interrupt pending
        return nullptr;
    case U_LSR:
        v = LSR_THRE_TEMT;
        return nullptr;
    default:
        return regs_.read(off, v);
    }
}

const char* Usart::write(uint32_t off, uint32_t v, uint64_t) {
    switch (off) {
    // With LCR at 0x80 and dlm_ at 1, writing 0x1A here makes divisor() 0x11A and sends nothing.
    case U_THR:
        if (dlab())
            dll_ = v & 0xFF;
        else
            sink_(static_cast<uint8_t>(v));
        return nullptr;
    case U_IER:
        if (dlab())
            dlm_ = v & 0xFF;
        else
            regs_.at(U_IER) = v;
        return nullptr;
    case U_IIR:  // FCR
        return nullptr;
    case U_LSR:
        return "write to the serial port's read-only LSR";
    default:
        return regs_.write(off, v);
    }
}

const char* Usart::peek(uint32_t off, uint64_t now, uint32_t& v) const {
    const bool dlab = regs_.get(U_LCR) & 0x80;
    // With DLAB set, this offset is the divisor latch, so the read falls through to the copy
    // below.
    if (off == U_THR && !dlab)
        return "reading the serial port's RBR takes a received byte from it";
    if (off == U_IIR)
        return "reading the serial port's IIR clears its transmitter interrupt";
    if (off == U_LSR)
        return "reading the serial port's LSR clears its error bits";
    // read() is not const, so it runs on a copy.
    Usart copy = *this;
    return copy.read(off, now, v);
}

void Usart::saveState(StateWriter& w) const {
    regs_.saveState(w);
    w.put(dll_);
    w.put(dlm_);
}

// Must take the fields in the order saveState() puts them; the sink is not saved and stays as
// constructed.
void Usart::loadState(StateReader& r) {
    regs_.loadState(r);
    r.get(dll_);
    r.get(dlm_);
}

}  // namespace fwemu
