/*
 * Decodes register accesses to the GPIO block and the pin interrupt block. A GPIO write that
 * touches outputs or directions changes the port's latch, settles its levels and then shows them
 * to the board, whose answer becomes the write's own: null, or a line saying what was wrong. A run
 * of display words can skip that path: chainFits() decides whether it may, and chainWrite() then
 * applies it without checking again. The pin interrupts keep their own state and find edges by
 * comparing port levels from before and after a change.
 */
#include "fwemu/gpio.h"

namespace fwemu {

namespace {

// PINT offsets.
constexpr uint32_t ISEL = 0x00, IENR = 0x04, SIENR = 0x08, CIENR = 0x0C, IENF = 0x10, SIENF = 0x14, CIENF = 0x18,
                   RISE = 0x1C, FALL = 0x20, IST = 0x24;
constexpr uint32_t CHANNEL_BITS = 0xFF;

}  // namespace

// The input levels in in_ are kept: they come from outside the chip. The board is reset last, once
// every port's levels are settled.
void Gpio::reset() {
    for (int p = 0; p < PORTS; ++p) {
        out_[p] = dir_[p] = mask_[p] = 0;
        settle(p);
    }
    board_->reset(level_);
}

void Gpio::setInputs(int port, uint32_t levels) {
    in_[port] = levels;
    settle(port);
    board_->pinsMoved(port, level_, UNTIMED);
}

const char* Gpio::writeRegister(uint32_t off, uint32_t v, uint64_t now) {
    int p;
    // An offset below DIR wraps round to a huge value, so one comparison checks both ends. Each
    // register has a 0x80-byte bank with one word per port.
    if (off - DIR < NOT + 0x80 - DIR) {
        if ((off & 0x7F) >= 4 * PORTS || (off & 3))
            return NO_GPIO_REGISTER;
        p = static_cast<int>((off & 0x7F) / 4);
        switch (off & ~0x7Fu) {
        case DIR:
            dir_[p] = v;
            break;
        case MASK:
            mask_[p] = v;
            // The mask moves no pin, so the board is not told.
            return nullptr;
        case PIN:
            out_[p] = v;
            break;
        case MPIN:
            // Mask bits that are 1 protect the latch: with mask 0xF0, latch 0xAB and value 0xCD
            // the latch becomes 0xAD.
            out_[p] = (out_[p] & mask_[p]) | (v & ~mask_[p]);
            break;
        case SET:
            out_[p] |= v;
            break;
        case CLR:
            out_[p] &= ~v;
            break;
        default:  // NOT
            out_[p] ^= v;
            break;
        }
    } else if (off < BYTE_PINS + 0x20 * PORTS) {
        // Offset 0x25 is port 1, pin 5. Only bit 0 of the value counts here, while a word pin
        // below goes high on any non-zero value.
        const uint32_t bit = 1u << (off % 0x20);
        p = static_cast<int>(off / 0x20);
        out_[p] = (v & 1u) ? (out_[p] | bit) : (out_[p] & ~bit);
    } else if (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS) {
        const uint32_t q = off - WORD_PINS;
        const uint32_t bit = 1u << (q % 0x80 / 4);
        p = static_cast<int>(q / 0x80);
        out_[p] = v ? (out_[p] | bit) : (out_[p] & ~bit);
    } else {
        return NO_GPIO_REGISTER;
    }
    // The board reads level_, so the port must be settled first.
    settle(p);
    return board_->pinsMoved(p, level_, now);
}

// The three addresses must be the data port's MPIN and the WR port's CLR and SET, and the WR bit
// must be in both values and be an output. The board then judges the rest.
bool Gpio::chainFits(uint32_t dataAt, uint32_t fellAt, uint32_t roseAt, uint32_t fellValue, uint32_t roseValue,
                     const Board::ChainWord& first, const Board::ChainLimits& within, uint64_t start) const {
    constexpr int WR = Board::WR_PORT, DATA = Board::DATA_PORT;
    return dataAt == MPIN + 4 * DATA && fellAt == CLR + 4 * WR && roseAt == SET + 4 * WR &&
           (fellValue & roseValue & dir_[WR] & Board::WR_BIT) && board_->chainFits(level_, first, within, start);
}

// Port 2's masked write leaves out = (out & mask) | (v & ~mask): the bits
// kept and those the value drives are the same for every word. Port 1's
// CLR then SET leave the same outputs after every word.
void Gpio::chainWrite(const uint32_t* values, uint32_t n, uint32_t fellValue, uint32_t roseValue,
                      const Board::ChainWord* words, uint64_t start) {
    constexpr int WR = Board::WR_PORT, DATA = Board::DATA_PORT;
    const uint32_t mask = mask_[DATA], dir = dir_[DATA], kept = out_[DATA] & mask;
    // The steady levels are the kept latch bits on output pins and the outside levels on input
    // pins; a word's value reaches only unmasked outputs.
    board_->chainWords(values, n, (kept & dir) | (in_[DATA] & ~dir), ~mask & dir, words, start,
                       level_[Board::CD_PORT] & Board::CD_BIT);
    // Only the last word's latch survives the run, so n must be at least 1.
    out_[DATA] = kept | (values[n - 1] & ~mask);
    settle(DATA);
    // Cleared before set, so a bit in both values ends high.
    out_[WR] = (out_[WR] & ~fellValue) | roseValue;
    settle(WR);
}

const char* Gpio::read(uint32_t off, uint32_t& v) const {
    if (off < BYTE_PINS + 0x20 * PORTS) {
        v = (levels(off / 0x20) >> (off % 0x20)) & 1u;
        return nullptr;
    }
    if (off >= WORD_PINS && off < WORD_PINS + 0x80 * PORTS) {
        const uint32_t o = off - WORD_PINS;
        // A word pin reads as all ones or zero, a byte pin as 1 or 0.
        v = (levels(o / 0x80) >> (o % 0x80 / 4)) & 1u ? 0xFFFFFFFFu : 0u;
        return nullptr;
    }
    const int p = portRegister(off);
    if (p < 0)
        return NO_GPIO_REGISTER;
    switch (off & ~0x7Fu) {
    case DIR:
        v = dir_[p];
        return nullptr;
    case MASK:
        v = mask_[p];
        return nullptr;
    case PIN:
        v = levels(p);
        return nullptr;
    case MPIN:
        v = levels(p) & ~mask_[p];
        return nullptr;
    case SET:
        // SET reads back the latch, which can differ from the pin's level when the pin is an
        // input.
        v = out_[p];
        return nullptr;
    default:
        return "read of a write-only GPIO register (CLR or NOT)";
    }
}

void PinInterrupts::reset() {
    for (uint32_t& s : select_)
        s = 0;
    isel_ = ienr_ = ienf_ = rise_ = fall_ = 0;
}

const char* PinInterrupts::read(uint32_t off, uint32_t& v) const {
    switch (off) {
    case ISEL:
        v = isel_;
        return nullptr;
    case IENR:
        v = ienr_;
        return nullptr;
    case IENF:
        v = ienf_;
        return nullptr;
    case RISE:
        v = rise_;
        return nullptr;
    case FALL:
        v = fall_;
        return nullptr;
    case IST:
        // A latched edge shows here only while its enable bit is still set.
        v = (rise_ & ienr_) | (fall_ & ienf_);
        return nullptr;
    case SIENR:
    case CIENR:
    case SIENF:
    case CIENF:
        return "read of a write-only pin interrupt register";
    default:
        return "no pin interrupt register here";
    }
}

const char* PinInterrupts::write(uint32_t off, uint32_t v) {
    v &= CHANNEL_BITS;
    switch (off) {
    case ISEL:
        if (v)
            return "level-sensitive pin interrupts have no model (ISEL)";
        isel_ = v;
        return nullptr;
    case IENR:
        ienr_ = v;
        return nullptr;
    case SIENR:
        ienr_ |= v;
        return nullptr;
    case CIENR:
        ienr_ &= ~v;
        return nullptr;
    case IENF:
        ienf_ = v;
        return nullptr;
    case SIENF:
        ienf_ |= v;
        return nullptr;
    case CIENF:
        ienf_ &= ~v;
        return nullptr;
    case RISE:
        // Writing 1 clears: 0x05 latched and 0x01 written leaves 0x04.
        rise_ &= ~v;
        return nullptr;
    case FALL:
        fall_ &= ~v;
        return nullptr;
    case IST:
        rise_ &= ~v;
        fall_ &= ~v;
        return nullptr;
    default:
        return "no pin interrupt register here";
    }
}

// Returns the channels to pend. An edge counts only if its enable is set at that moment, and it
// pends again even when its latch bit is already set.
uint32_t PinInterrupts::inputsChanged(const uint32_t before[2], const uint32_t after[2]) {
    uint32_t pend = 0;
    for (int k = 0; k < CHANNELS; ++k) {
        const uint32_t sel = select_[k];
        if (sel >= PINS)
            continue;
        // Selections 0 to 23 are port 0 and the rest port 1: 30 is port 1, bit 6.
        const int port = sel < 24 ? 0 : 1;
        const uint32_t bit = 1u << (sel < 24 ? sel : sel - 24);
        const bool was = before[port] & bit, is = after[port] & bit;
        const uint32_t ch = 1u << k;
        if (!was && is && (ienr_ & ch)) {
            rise_ |= ch;
            pend |= ch;
        }
        if (was && !is && (ienf_ & ch)) {
            fall_ |= ch;
            pend |= ch;
        }
    }
    return pend;
}

}  // namespace fwemu
