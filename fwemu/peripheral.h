// A peripheral of the chip behind one window of its memory map, as the chip
// reaches it: the registers read and written (`offset` bytes into the
// window, `now` the cycle count), the debugger's read that changes nothing,
// a system reset, and its whole state saved and restored. Each peripheral
// is one file holding its model and its state; the chip's window table
// points at the instances (chip.h), where one of the chip's own is a row
// (a `Placed` member at its base) and any other is attached. The
// firmware's loads and stores, the debugger's reads and the chip's
// snapshots reach each through the table.
//
// Reads and writes answer nullptr, or why the access has no model or the
// chip would refuse it (the run then stops with that line).
#pragma once

#include <stdint.h>

class StateReader;
class StateWriter;

namespace fwemu {

class Peripheral {
public:
    virtual ~Peripheral() = default;

    virtual const char* read(uint32_t offset, uint64_t now, uint32_t& value) = 0;
    virtual const char* write(uint32_t offset, uint32_t value, uint64_t now) = 0;
    // What read() would return, changing nothing; or why it cannot be had
    // without an effect on the chip.
    virtual const char* peek(uint32_t offset, uint64_t now, uint32_t& value) const = 0;
    // As after a system reset (what the reset leaves alone stays).
    virtual void reset(uint64_t now) = 0;
    // The whole state appended, and read back in the same order (a bad one
    // fails the reader; the chip restores into scratch models first).
    virtual void saveState(StateWriter& w) const = 0;
    virtual void loadState(StateReader& r) = 0;

protected:
    Peripheral() = default;
    Peripheral(const Peripheral&) = default;
    Peripheral& operator=(const Peripheral&) = default;
};

}  // namespace fwemu
