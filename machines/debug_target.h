// The emulator as a GDB target: registers, flash and RAM, the peripheral
// registers whose reads change nothing, break- and watchpoints, reset, the
// monitor commands and the memory map, for the protocol in gdbstub/.
#pragma once

#include <functional>
#include <string>

#include "fwemu/chip.h"
#include "fwemu/emulator.h"
#include "gdbstub/target.h"

namespace machines {

class DebugTarget : public gdbstub::Target {
public:
    // What a machine that keeps a history (debug_history.h) adds: it hears
    // of every change the debugger makes, and `monitor history` describes
    // the history. With both set the target can run backwards.
    struct History {
        std::function<void()> changed;         // after a register or memory write, or a reset
        std::function<std::string()> describe;  // the text of `monitor history`
    };

    // `now` gives the cycle count, which the peripheral registers' values
    // (SysTick's counter, the RTC) are read at.
    DebugTarget(fwemu::Emulator& emulator, const fwemu::Chip& chip, std::function<uint64_t()> now,
                History history = {});

    uint32_t readRegister(int n) override { return e_.coreRegister(n); }
    void writeRegister(int n, uint32_t value) override {
        e_.setCoreRegister(n, value);
        changed();
    }
    // Flash and RAM through the emulator; inside a peripheral window whole
    // aligned words, each through fwemu::Chip::peek.
    bool readMemory(uint32_t address, uint8_t* out, uint32_t size) override;
    bool writeMemory(uint32_t address, const uint8_t* data, uint32_t size) override {
        if (!e_.debugWrite(address, data, size))
            return false;
        changed();
        return true;
    }
    bool insertPoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) override;
    bool removePoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) override;
    void reset() override {
        e_.debugReset();
        changed();
    }
    bool monitor(const std::string& command, std::string& output) override;
    // Flash, RAM and every peripheral window of the chip (Chip::windows()).
    std::string memoryMap() override { return memoryMap_; }
    bool reversible() override { return history_.changed && history_.describe; }

    // How a debug run's stop looks to GDB: the signal and the watchpoint.
    static gdbstub::StopReason stopReason(const fwemu::Emulator::DebugStop& stop, const std::string& fault);

private:
    void changed() {
        if (history_.changed)
            history_.changed();
    }

    fwemu::Emulator& e_;
    const fwemu::Chip& chip_;
    std::function<uint64_t()> now_;
    std::string memoryMap_;
    History history_;
};

}  // namespace machines
