// ARM semihosting on the emulated chip: `BKPT 0xAB` with the operation in R0
// and its parameter block in R1, as newlib's rdimon library makes them. The
// chip's side only: the operations read and write the firmware's memory and
// keep their small state (the open handles, errno, how much standard input
// was read) with the chip's, and hand everything that touches the host to a
// SemihostingHost the front end supplies. Nothing on the host is opened,
// created or removed for the firmware: the console (":tt") and the feature
// file (":semihosting-features") are the only names that open.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "panel/state_stream.h"

namespace fwemu {

class SemihostingHost {
public:
    virtual ~SemihostingHost() = default;
    // The firmware's bytes for standard output (stream 1) or standard error (2).
    virtual void output(int stream, const uint8_t* data, size_t size) = 0;
    // At most `size` bytes of standard input from byte `offset` on: the same
    // bytes whenever an offset is read again (a debugger's replay reads the
    // past again). 0 at its end.
    virtual size_t input(uint64_t offset, uint8_t* out, size_t size) = 0;
    // SYS_TIME's seconds since 1970 at power-on, and SYS_GET_CMDLINE's text.
    virtual uint32_t timeAtPowerOn() = 0;
    virtual std::string commandLine() = 0;
};

// The firmware's memory as the operations reach it: flash and RAM, written
// in RAM only. False when a byte is outside.
class SemihostingMemory {
public:
    virtual ~SemihostingMemory() = default;
    virtual bool read(uint32_t address, uint8_t* out, uint32_t size) = 0;
    virtual bool write(uint32_t address, const uint8_t* data, uint32_t size) = 0;
};

class Semihosting {
public:
    // The chip's clock, for SYS_CLOCK, SYS_ELAPSED and SYS_TICKFREQ.
    static constexpr uint64_t TICKS_PER_SECOND = 48000000;

    struct Outcome {
        enum Kind { Done, Exit, Fault } kind = Done;
        uint32_t r0 = 0;   // Done: the result
        int status = 0;    // Exit: the process's exit status
        std::string line;  // Exit: one line when it was no plain exit; Fault: what went wrong
    };
    // The operation `op` with parameter `param`, at `cycles` since reset.
    Outcome call(uint32_t op, uint32_t param, uint64_t cycles, SemihostingMemory& memory, SemihostingHost& host);

    // Back to no handles open, errno 0, no input read (the chip's reset
    // leaves it: the debugger's host keeps its handles).
    void clear() { *this = Semihosting(); }
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    uint32_t fail(uint32_t error);
    uint32_t errno_ = 0;
    uint64_t inputRead_ = 0;
    // The feature file's read position while it is open, else -1.
    int32_t featuresAt_ = -1;
};

}  // namespace fwemu
