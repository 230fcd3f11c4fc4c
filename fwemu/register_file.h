// A block of plain registers: offset -> value, with their reset values. The
// APB peripherals keep their registers in one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>

class StateReader;
class StateWriter;

namespace fwemu {

// The reason a peripheral gives for a register it has no model of.
inline const char* const NO_REGISTER = "no model for this peripheral register";

// A block of plain registers: offset -> value, with their reset values.
class RegisterFile {
public:
    struct Reg {
        uint32_t offset;
        uint32_t resetValue;
    };
    RegisterFile(const Reg* regs, size_t count) : regs_(regs), count_(count) { reset(); }
    template <size_t N>
    explicit RegisterFile(const Reg (&regs)[N]) : RegisterFile(regs, N) {}
    void reset();
    bool has(uint32_t offset) const { return values_.count(offset) != 0; }
    uint32_t& at(uint32_t offset) { return values_.at(offset); }
    uint32_t get(uint32_t offset) const { return values_.at(offset); }
    // A peripheral's access to a plain register: NO_REGISTER where the block
    // has none at `offset`, else nullptr.
    const char* read(uint32_t offset, uint32_t& v) const {
        const auto it = values_.find(offset);
        if (it == values_.end())
            return NO_REGISTER;
        v = it->second;
        return nullptr;
    }
    const char* write(uint32_t offset, uint32_t v) {
        const auto it = values_.find(offset);
        if (it == values_.end())
            return NO_REGISTER;
        it->second = v;
        return nullptr;
    }
    // The model's whole state, appended / restored (emulator_state.cpp).
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    const Reg* regs_;
    size_t count_;
    std::map<uint32_t, uint32_t> values_;
};

}  // namespace fwemu
