// The serial port USART0, byte by byte; the target supplies putByte.
#pragma once

#include <stdint.h>

namespace serial {

void putByte(uint8_t b);

inline void write(const char* s) {
    while (*s)
        putByte(static_cast<uint8_t>(*s++));
}

}  // namespace serial
