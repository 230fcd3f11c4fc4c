// The emulator as a GDB target: registers, flash and RAM, break- and
// watchpoints, reset and the monitor commands, for the protocol in gdbstub/.
#pragma once

#include "fwemu/emulator.h"
#include "gdbstub/target.h"

namespace fwemu {

class DebugTarget : public gdbstub::Target {
public:
    explicit DebugTarget(Emulator& emulator) : e_(emulator) {}

    uint32_t readRegister(int n) override { return e_.coreRegister(n); }
    void writeRegister(int n, uint32_t value) override { e_.setCoreRegister(n, value); }
    bool readMemory(uint32_t address, uint8_t* out, uint32_t size) override {
        return e_.debugRead(address, out, size);
    }
    bool writeMemory(uint32_t address, const uint8_t* data, uint32_t size) override {
        return e_.debugWrite(address, data, size);
    }
    bool insertPoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) override;
    bool removePoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) override;
    void reset() override { e_.debugReset(); }
    bool monitor(const std::string& command, std::string& output) override;

    // How a debug run's stop looks to GDB: the signal and the watchpoint.
    static gdbstub::StopReason stopReason(const Emulator::DebugStop& stop, const std::string& fault);

private:
    Emulator& e_;
};

}  // namespace fwemu
