// The one decoder of the Cortex-M0+ (ARMv6-M) instruction set: every
// halfword pair becomes an Instr, from which the core executes, charges
// cycles and refuses what the core lacks. Nothing else in the emulator
// looks at encodings.
#pragma once

#include <stdint.h>

namespace fwemu {

// Flash takes 3 clocks per access at 48 MHz: two more than RAM.
constexpr uint32_t FLASH_WAIT_STATES = 2;

// Every operation the decoder produces, once: the enum below and the
// core's table of handlers are both made from this list.
#define FWEMU_OPS(X)                                                                               \
    /* Undecoded: the cache slot holds nothing yet. Hook: the emulator looks first (a breakpoint, \
       the pass's start), then runs `real`. */                                                     \
    X(Undecoded) X(Hook)                                                                           \
    /* Shifts, add/subtract, move/compare/add/subtract immediate (LSR and ASR by 32 apart). */     \
    X(LslImm) X(LsrImm) X(Lsr32) X(AsrImm) X(Asr32) X(AddReg) X(SubReg) X(AddImm) X(SubImm)       \
    X(MovImm) X(CmpImm)                                                                            \
    /* Data processing on low registers. */                                                        \
    X(And) X(Eor) X(LslReg) X(LsrReg) X(AsrReg) X(Adc) X(Sbc) X(Ror) X(Tst) X(Rsb) X(CmpReg)       \
    X(Cmn) X(Orr) X(Mul) X(Bic) X(Mvn)                                                             \
    /* High registers (PC as an operand reads as the address + 4) and branches through one;       \
       AddLow and MovLow: the forms with neither PC nor SP, MovLow also MOVS by 0 (LSLS #0). */   \
    X(AddHi) X(MovHi) X(AddLow) X(MovLow) X(Bx) X(Blx)                                             \
    /* Loads and stores: the address is r[n] + r[m] or r[n] + imm (LdrLit: imm). */                \
    X(LdrLit) X(StrReg) X(StrhReg) X(StrbReg) X(LdrsbReg) X(LdrReg) X(LdrhReg) X(LdrbReg)          \
    X(LdrshReg) X(StrImm) X(LdrImm) X(StrbImm) X(LdrbImm) X(StrhImm) X(LdrhImm)                    \
    /* Address arithmetic, extends, reverses. */                                                   \
    X(Adr) X(AddSpImm) X(AddSp) X(SubSp) X(Sxth) X(Sxtb) X(Uxth) X(Uxtb) X(Rev) X(Rev16) X(Revsh)  \
    /* Multiple registers: `imm` the list (bit 14 LR for PUSH, bit 15 PC for POP), `m` its size. */\
    X(Push) X(Pop) X(Stm) X(Ldm)                                                                   \
    /* System and hints. */                                                                        \
    X(Cpsie) X(Cpsid) X(Nop) X(Sev) X(Wfe) X(Wfi) X(Bkpt) X(Svc) X(Msr) X(Mrs) X(Barrier)          \
    /* Branches: `imm` is the target. */                                                           \
    X(Bcond) X(B) X(Bl)                                                                            \
    /* What the core refuses (HardFault): `imm` is a Refusal. */                                   \
    X(Refused)                                                                                     \
    /* Made by the emulator, not the decoder: a run of instructions done in one step where no     \
       event can fall between them (Emulator::fuse); `real` is the first one's op. */            \
    X(Pixel) X(Strobe)                                                                             \
    /* Made by the emulator: a chain of pixels and the stores of their results done in one loop   \
       (Emulator::chainPixels); `n` its index in the chain table, `real` the first one's op.      \
       BusChain: a Strobe run that begins a chain of them (Emulator::linkBusChain), done as one   \
       where it can. */                                                                           \
    X(PixelChain) X(BusChain)

enum class Op : uint8_t {
#define FWEMU_OP_ENUM(name) name,
    FWEMU_OPS(FWEMU_OP_ENUM)
#undef FWEMU_OP_ENUM
};

enum class Refusal : uint8_t {
    Undefined,      // no such instruction on ARMv6-M (ARMv7-M's, UDF, CBZ, IT, ...)
    Coprocessor,    // the core has no coprocessor
    Unpredictable,  // an encoding ARM leaves unpredictable (PC as an operand where not allowed, an empty list)
    OutsideMemory,  // past the end of flash or RAM: nothing to fetch
};

struct Instr {
    Op op = Op::Undecoded;
    uint8_t d = 0, n = 0, m = 0;  // registers; for Bcond `n` is the condition
    uint8_t size = 2;             // bytes: 2, or 4 for BL, MSR, MRS and the barriers
    // The instruction's cycles with its fetch from flash: [0] when the core
    // runs straight into it, [1] after a change of flow (its first word
    // fetched anew). A taken B<cond> adds 1, a flash data read 2 per access.
    uint8_t cost[2] = {0, 0};
    Op real = Op::Undecoded;  // for Hook and Pixel: the (first) instruction itself
    uint32_t imm = 0;
};

// Whether `op` stands for a run of instructions (the first of them in
// `real`), and how many.
// A chain's head counts as its first run here (a pixel chain's as its first
// pixel, a bus chain's as its first write); the chain tables know the rest
// of their extents.
inline bool isFused(Op op) {
    return op == Op::Pixel || op == Op::Strobe || op == Op::PixelChain || op == Op::BusChain;
}
inline uint32_t fusedLength(Op op) {
    return op == Op::Pixel || op == Op::PixelChain ? 8 : op == Op::Strobe || op == Op::BusChain ? 4 : 1;
}
constexpr uint32_t LONGEST_FUSED = 8;

// Decodes the instruction at `address` from its first halfword and the one
// after it (looked at only for 32-bit encodings). `fromFlash`: its fetch
// waits for flash.
Instr decode(uint16_t first, uint16_t second, uint32_t address, bool fromFlash);

// Whether a first halfword starts a 32-bit encoding.
inline bool isWide(uint16_t first) { return (first >> 11) >= 0x1D; }

// The line a refusal gives.
const char* refusalText(Refusal r);

// What an instruction reads or writes in memory, from the registers before
// it runs (for watchpoints, which stop before the instruction): false when
// it makes no data access. `pc` is its address.
struct DataAccess {
    uint32_t address = 0, length = 0;
    bool read = false, write = false;
};
bool dataAccess(const Instr& in, uint32_t pc, const uint32_t* r, DataAccess& out);

}  // namespace fwemu
