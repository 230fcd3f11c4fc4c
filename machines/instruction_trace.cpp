/*
 * Turns each traced instruction into one text line: traced() writes the cycle count, then the rest
 * of the line from describe(), which caches it by address. The cached text is reused while the
 * bytes at that address stay the same, so loops skip the disassembly and symbol lookup. The image,
 * emulator and output file are borrowed and must stay valid while the writer is in use.
 */
#include "machines/instruction_trace.h"

#include <cxxabi.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fwemu/chip_map.h"

// The desktop disassembles with capstone; the page writes no trace and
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
    // __cxa_demangle allocates its result with malloc, so free() releases it once copied.
    free(d);
    return out;
}

namespace {

// "Main::update()+0x1a", or "" outside every function symbol.
std::string whereIs(const std::vector<fwemu::Symbol>& fns, uint32_t pc) {
    // Needs fns sorted by address: the candidate is the symbol just before `it`. With starts 0x100
    // and 0x200, pc 0x11a picks the first, giving +0x1a.
    auto it = std::upper_bound(fns.begin(), fns.end(), pc, [](uint32_t a, const fwemu::Symbol& s) { return a < s.address; });
    if (it == fns.begin() || pc >= std::prev(it)->address + std::prev(it)->size)
        return "";
    char off[16];
    snprintf(off, sizeof off, "+0x%x", pc - std::prev(it)->address);
    return demangle(std::prev(it)->name) + off;
}

}  // namespace

InstructionTraceWriter::InstructionTraceWriter(const fwemu::ElfImage& image, const fwemu::Emulator& emulator,
                                               FILE* out)
    : image_(image), emulator_(emulator), out_(out) {
#if GLOBE_CAPSTONE
    disassembler_ = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs_) == CS_ERR_OK;
#endif
    fputs("cycle\tpc\tfunction+offset\tinstruction\n", out_);
}

InstructionTraceWriter::~InstructionTraceWriter() {
#if GLOBE_CAPSTONE
    if (disassembler_)
        cs_close(&cs_);
#endif
}

void InstructionTraceWriter::pass(uint64_t number) { fprintf(out_, "# pass %" PRIu64 "\n", number); }

const std::string& InstructionTraceWriter::describe(uint32_t pc) {
    uint8_t code[4] = {};
    // Thumb instructions take two or four bytes; the shorter read serves a two-byte one at the end
    // of readable memory.
    const bool readable = emulator_.debugRead(pc, code, 4) || emulator_.debugRead(pc, code, 2);
    auto [it, fresh] = text_.try_emplace(pc);
    // A fresh entry has no text yet, and its zeroed bytes would match code that is all zero.
    if (!fresh && memcmp(it->second.code, code, 4) == 0)
        return it->second.text;
    memcpy(it->second.code, code, 4);
    std::string insn = "(no code here)";
    if (readable) {
        char raw[24];
        // Shown when nothing decodes: the first halfword, little-endian, so bytes 70 47 print as
        // 0x4770.
        snprintf(raw, sizeof raw, ".hword 0x%02x%02x", code[1], code[0]);
        insn = raw;
#if GLOBE_CAPSTONE
        cs_insn* decoded = nullptr;
        if (disassembler_ && cs_disasm(cs_, code, sizeof code, pc, 1, &decoded) == 1) {
            insn = std::string(decoded->mnemonic) + (decoded->op_str[0] ? " " : "") + decoded->op_str;
            cs_free(decoded, 1);
        }
#else
        (void)cs_, (void)disassembler_;  // no disassembler in this build
#endif
    }
    char address[16];
    snprintf(address, sizeof address, "%08x\t", pc);
    const std::string where = whereIs(image_.functions(), pc);
    it->second.text = address + (where.empty() ? std::string("?") : where) + "\t" + insn + "\n";
    return it->second.text;
}

void InstructionTraceWriter::traced(uint64_t cycle, uint32_t pc) {
    fprintf(out_, "%" PRIu64 "\t", cycle);
    const std::string& text = describe(pc);
    fwrite(text.data(), 1, text.size(), out_);
}

}  // namespace machines
