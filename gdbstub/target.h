// What the GDB remote protocol needs from the machine it debugs: registers,
// memory, break- and watchpoints, a few monitor commands and the memory map. The session
// (session.h) talks only to this; the emulator implements it.
#pragma once

#include <stdint.h>

#include <string>

namespace gdbstub {

// Register numbers as the target description lists them.
enum Register : int {
    REG_R0 = 0,
    REG_R12 = 12,
    REG_SP = 13,
    REG_LR = 14,
    REG_PC = 15,
    REG_XPSR = 16,
    REG_MSP = 17,
    REG_PSP = 18,
    REG_PRIMASK = 19,
    REG_CONTROL = 20,
    REGISTER_COUNT = 21,
};

// The Z/z packet types.
enum class PointKind : int {
    Software = 0,
    Hardware = 1,
    WatchWrite = 2,
    WatchRead = 3,
    WatchAccess = 4,
};

// GDB's own signal numbers (not the host's), as stop replies carry them.
enum Signal : int {
    SIG_INT = 2,
    SIG_ILL = 4,
    SIG_TRAP = 5,
    SIG_BUS = 10,
    SIG_SEGV = 11,
    SIG_ALRM = 14,
};

// Why the target stopped.
struct StopReason {
    int signal = SIG_TRAP;
    bool watch = false;  // a watchpoint: `watchKind` at `watchAddress`
    PointKind watchKind = PointKind::WatchWrite;
    uint32_t watchAddress = 0;
    // Running backwards reached the oldest moment the target keeps: the
    // stop reply says so (replaylog:begin), and GDB reports the end of its
    // reverse-execution history.
    bool historyBegin = false;
};

class Target {
public:
    virtual ~Target() = default;

    // n < REGISTER_COUNT.
    virtual uint32_t readRegister(int n) = 0;
    virtual void writeRegister(int n, uint32_t value) = 0;

    // False, with nothing read or written, when any byte is outside the
    // memory the debugger may reach.
    virtual bool readMemory(uint32_t address, uint8_t* out, uint32_t size) = 0;
    virtual bool writeMemory(uint32_t address, const uint8_t* data, uint32_t size) = 0;

    // False when the point cannot be set (or was not set, for remove).
    virtual bool insertPoint(PointKind kind, uint32_t address, uint32_t length) = 0;
    virtual bool removePoint(PointKind kind, uint32_t address, uint32_t length) = 0;

    // The chip's reset: the run starts again from the reset vector.
    virtual void reset() = 0;

    // A `monitor` command: its output text (lines ending in '\n'); false when
    // the command is unknown.
    virtual bool monitor(const std::string& command, std::string& output) = 0;

    // The memory map as GDB's memory-map XML, for qXfer:memory-map:read: the
    // regions GDB may read, and which of them are flash. Empty when the
    // target has none; GDB then tries any address.
    virtual std::string memoryMap() { return {}; }

    // The target can run backwards: the session then serves bs and bc and
    // says so in qSupported.
    virtual bool reversible() { return false; }
};

}  // namespace gdbstub
