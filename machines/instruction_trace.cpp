#include "machines/instruction_trace.h"

#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <unordered_map>

#include "fwemu/chip_map.h"

// The desktop disassembles with capstone; the page has no trace to show and
// builds without it.
#if GLOBE_CAPSTONE
#include <capstone/capstone.h>
#endif

namespace machines {

std::string demangle(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    std::string out = d;
    free(d);
    return out;
}

namespace {

// "Main::update()+0x1a", or "" outside every function symbol.
std::string whereIs(const std::vector<fwemu::Symbol>& fns, uint32_t pc) {
    auto it = std::upper_bound(fns.begin(), fns.end(), pc, [](uint32_t a, const fwemu::Symbol& s) { return a < s.address; });
    if (it == fns.begin() || pc >= std::prev(it)->address + std::prev(it)->size)
        return "";
    char off[16];
    snprintf(off, sizeof off, "+0x%x", pc - std::prev(it)->address);
    return demangle(std::prev(it)->name) + off;
}

}  // namespace

std::string formatInstructionTrace(const fwemu::ElfImage& image, fwemu::Emulator& emulator,
                                   const std::vector<fwemu::Emulator::TracedInstruction>& trace,
                                   const std::vector<TracedPass>& passes) {
#if GLOBE_CAPSTONE
    csh cs = 0;
    const bool disassembler =
        cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) == CS_ERR_OK;
#endif
    // Each address is disassembled and named once; loops run it again and again.
    std::unordered_map<uint32_t, std::string> text;
    auto describe = [&](uint32_t pc) -> const std::string& {
        auto [it, fresh] = text.try_emplace(pc);
        if (!fresh)
            return it->second;
        uint8_t code[4] = {};
        std::string insn = "(no code here)";
        if (emulator.debugRead(pc, code, 4) || emulator.debugRead(pc, code, 2)) {
            char raw[24];
            snprintf(raw, sizeof raw, ".hword 0x%02x%02x", code[1], code[0]);
            insn = raw;
#if GLOBE_CAPSTONE
            cs_insn* decoded = nullptr;
            if (disassembler && cs_disasm(cs, code, sizeof code, pc, 1, &decoded) == 1) {
                insn = std::string(decoded->mnemonic) + (decoded->op_str[0] ? " " : "") + decoded->op_str;
                cs_free(decoded, 1);
            }
#endif
        }
        char line[64];
        const std::string where = whereIs(image.functions(), pc);
        snprintf(line, sizeof line, "%08x  %-36s  ", pc, where.empty() ? "?" : where.c_str());
        it->second = line + insn;
        return it->second;
    };

    std::string out = "# cycle (since power-on, at 48 MHz)  PC  function+offset  instruction\n";
    size_t nextPass = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        while (nextPass < passes.size() && passes[nextPass].first == i) {
            out += "# pass " + std::to_string(passes[nextPass].number) + "\n";
            ++nextPass;
        }
        const auto& t = trace[i];
        const uint64_t cycle = t.cycle;
        char number[24];
        snprintf(number, sizeof number, "%12llu  ", static_cast<unsigned long long>(cycle));
        out += number;
        out += describe(t.pc);
        out += '\n';
    }
#if GLOBE_CAPSTONE
    if (disassembler)
        cs_close(&cs);
#endif
    return out;
}

}  // namespace machines
