// The LCD controller's registers and the bus operations of the target.
//
// target/lcd_bus.h gives, as inline functions in namespace lcd:
//   selectRegister(r)   CD low, word r, one WR pulse
//   writeData(w)        CD high, word w, one WR pulse
//   writeRun(p, n)      n data writes of the low 16 bits of p[0..n-1]
//   repeatData(w, n)    CD high, word w on the bus, n WR pulses
// so no bus write costs a call through a pointer.
#pragma once

#include <stdint.h>

#include <target/lcd_bus.h>

namespace lcd {

constexpr uint16_t REG_CURSOR_Y = 0x20;
constexpr uint16_t REG_CURSOR_X = 0x21;
constexpr uint16_t REG_PIXELS = 0x22;

// Register r := w: a register select followed by one data write.
inline void setRegister(uint16_t r, uint16_t w) {
    selectRegister(r);
    writeData(w);
}

}  // namespace lcd
