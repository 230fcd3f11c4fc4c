// The cell in the device's RAM that holds the frame the demo starts counting
// from. The start-up leaves it alone on a warm start, where RAM kept its
// contents and the key is there, and sets it to 0 on a cold one, where RAM
// holds whatever it powered up with. A debugger, or the emulator, writes the
// key and a frame into it before the program starts.
#pragma once

#include <stdint.h>

namespace startframe {

struct Cell {
    uint32_t key;
    int32_t frame;
};

constexpr uint32_t KEY = 0x53544652u;

// What the start-up does to the cell, before anything reads it.
inline void atReset(volatile Cell& cell) {
    if (cell.key != KEY) {
        cell.frame = 0;
        cell.key = KEY;
    }
}

}  // namespace startframe
