// The instruction loop of the Cortex-M0+ core and its memory accesses.
//
// Each instruction is charged as it runs: its decoded cost (with the flash
// fetch of its words), 2 more for each data read from flash, 1 less for
// each access to the GPIO block (the single-cycle I/O port), 1 more for a
// taken B<cond>. A peripheral sees each access at the cycle it
// happens: the last cycle of a load or store, cycle by cycle for LDM, STM,
// PUSH and POP.
#include <string.h>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

// Odd, so it equals no PC that FWEMU_BRANCH sets, whose targets have bit 0 cleared. The hook code
// stores it in skipHook_ to mean that no hook is to be passed over.
constexpr uint32_t NO_PC = UINT32_MAX;

// Copies with memcpy, so neither alignment nor aliasing rules matter to the caller. The bytes are
// taken in host order, which gives little-endian values on a little-endian host. Sizes 1 and 2
// come back zero-extended; the signed loads extend the sign themselves in FWEMU_LOAD_OP.
template <unsigned Size>
inline uint32_t readLe(const uint8_t* p) {
    if constexpr (Size == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    } else if constexpr (Size == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    } else {
        return *p;
    }
}

// Stores the low Size bytes of `v` and drops the rest, so STRB and STRH can pass a whole register
// unmasked.
template <unsigned Size>
inline void writeLe(uint8_t* p, uint32_t v) {
    if constexpr (Size == 4) {
        memcpy(p, &v, 4);
    } else if constexpr (Size == 2) {
        const uint16_t h = static_cast<uint16_t>(v);
        memcpy(p, &h, 2);
    } else {
        *p = static_cast<uint8_t>(v);
    }
}

// Takes the flags in the loop's own form, so N is bit 31 or 32 of `nz` and only bit 31 of `vBit`
// counts. Carry after a compare means no borrow: comparing 3 with 5 leaves c = 0, N set and V
// clear, so 0x3 (unsigned lower) and 0xB (signed less) both hold.
inline bool conditionHolds(uint32_t cond, uint64_t nz, uint32_t c, uint32_t vBit) {
    const bool n = (nz >> 31) != 0, z = static_cast<uint32_t>(nz) == 0, v = vBit >> 31;
    switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    default: return true;
    }
}

}  // namespace

// The loop keeps the PC, the cycle count, the instruction count and the
// flags in locals; they go back to the members before anything out
// of line that reads them (a peripheral, a fault, an exception) and are
// read again after.
// The flags live there as `nz` (Z: its low 32 bits are 0; N: bit 31 or
// bit 32 set, the latter for N and Z both set, which only MSR and an
// exception return make), `c` (0 or 1) and `v` (bit 31).
#define FWEMU_SYNC()                          \
    do {                                      \
        r[15] = pc;                           \
        cycles_ = cycles;                     \
        instructions_ = count;                \
        n_ = (nz >> 31) != 0;                 \
        z_ = static_cast<uint32_t>(nz) == 0;  \
        c_ = c;                               \
        v_ = v >> 31;                         \
    } while (0)
// The slot of `address`; outside flash and RAM the last one, which faults.
#define FWEMU_SLOT(address)                                                              \
    ((address) < chip::FLASH_SIZE                       ? code_ + ((address) >> 1)        \
     : (address) - chip::RAM_BASE < chip::RAM_SIZE      ? code_ + RAM_SLOTS + (((address) - chip::RAM_BASE) >> 1) \
                                                        : code_ + ALL_SLOTS - 1)
// Everything the loop keeps is read again, so that nothing of it lives
// across the call (which would cost the loop its registers).
#define FWEMU_RELOAD()                                                      \
    do {                                                                    \
        pc = r_[15];                                                        \
        in = FWEMU_SLOT(pc);                                                \
        cycles = cycles_;                                                   \
        count = instructions_;                                              \
        nz = n_ ? (z_ ? uint64_t{1} << 32 : 0x80000000u) : (z_ ? 0u : 1u);  \
        c = c_;                                                             \
        v = v_ << 31;                                                       \
    } while (0)

// The memory accesses the instructions make. `now` is the cycle of the
// access; the GPIO block serves each access a cycle sooner than the rest of
// the bus. A fault ends the loop with the PC at the faulting instruction.
#define FWEMU_LOAD(Size, address, now, out)                                              \
    do {                                                                                   \
        const uint32_t a_ = (address);                                                     \
        if (a_ < chip::FLASH_SIZE && !(a_ & (Size - 1))) {                                 \
            (out) = readLe<Size>(flash + a_);                                              \
            cycles += FLASH_WAIT_STATES;                                                   \
        } else if (a_ - chip::RAM_BASE < chip::RAM_SIZE && !(a_ & (Size - 1))) {           \
            (out) = readLe<Size>(ram + (a_ - chip::RAM_BASE));                             \
        } else if (a_ - chip::GPIO_BASE < chip::GPIO_SIZE && !(a_ & (Size - 1))) {         \
            cycles -= 1;                                                                   \
            uint32_t word_;                                                                \
            if (const char* why_ = chip_.gpio.read(a_ - chip::GPIO_BASE, word_)) {         \
                FWEMU_SYNC();                                                              \
                faultAt(std::string("read: ") + why_, a_);                                 \
                return;                                                                    \
            }                                                                              \
            (out) = Size == 4 ? word_ : word_ & ((1u << (8 * Size)) - 1);                  \
        } else {                                                                           \
            const uint64_t ahead_ = cycles - (now);                                        \
            FWEMU_SYNC();                                                                  \
            const bool ok_ = slowLoad(a_, Size, cycles_ - ahead_, (out));       \
            FWEMU_RELOAD();                                                                \
            if (!ok_)                                                                      \
                return;                                                                    \
        }                                                                                  \
    } while (0)

// A store to the GPIO block at `a`, a cycle sooner than the rest of the
// bus; `now` is read after that cycle is taken off.
#define FWEMU_GPIO_STORE(a, value, now)                                                  \
    do {                                                                                 \
        cycles -= 1;                                                                     \
        chip_.instructionAddress = pc;                                                   \
        if (const char* why_ = chip_.gpio.write((a) - chip::GPIO_BASE, (value), (now))) { \
            FWEMU_SYNC();                                                                \
            faultAt(std::string("write: ") + why_, (a));                                 \
            return;                                                                      \
        }                                                                                \
    } while (0)

#define FWEMU_STORE(Size, address, value, now)                                           \
    do {                                                                                   \
        const uint32_t a_ = (address);                                                     \
        const uint32_t o_ = a_ - chip::RAM_BASE;                                           \
        if (o_ < chip::RAM_SIZE && !(a_ & (Size - 1))) {                                   \
            writeLe<Size>(ram + o_, (value));                                              \
            if (ramDecoded[o_ >> 1] | ramDecoded[(o_ + Size - 1) >> 1])                    \
                ramWritten(o_, Size);                                                      \
        } else if (a_ - chip::GPIO_BASE < chip::GPIO_SIZE && !(a_ & (Size - 1))) {         \
            FWEMU_GPIO_STORE(a_, value, now);                                              \
        } else {                                                                           \
            const uint64_t ahead_ = cycles - (now);                                        \
            FWEMU_SYNC();                                                                  \
            const bool ok_ = slowStore(a_, Size, (value), cycles_ - ahead_);    \
            FWEMU_RELOAD();                                                                \
            if (!ok_)                                                                      \
                return;                                                                    \
        }                                                                                  \
    } while (0)

Instr& Emulator::decodedAt(uint32_t pc, bool fuse) {
    const bool inFlash = chip::inFlash(pc);
    const uint8_t* const mem = inFlash ? flash_ : ram_;
    const uint32_t memSize = inFlash ? chip::FLASH_SIZE : chip::RAM_SIZE;
    const uint32_t offset = inFlash ? pc : pc - chip::RAM_BASE;
    const uint16_t first = static_cast<uint16_t>(mem[offset] | mem[offset + 1] << 8);
    ++codeGeneration_;  // the profile's run sites take their costs again
    uint16_t second = 0;
    if (offset + 4 <= memSize)
        second = static_cast<uint16_t>(mem[offset + 2] | mem[offset + 3] << 8);
    Instr& in = code_[inFlash ? pc >> 1 : RAM_SLOTS + (offset >> 1)];
    in = decode(first, second, pc, inFlash);
    bool newLine = false;
    if (!inFlash) {
        ramDecoded_[offset >> 1] = 1;
        newLine = !ramCodeLines_[offset / RAM_LINE];
        ramCodeLines_[offset / RAM_LINE] = 1;
        if (in.size == 4 && (offset >> 1) + 1 < sizeof ramDecoded_)
            ramDecoded_[(offset >> 1) + 1] = 1;
    }
    if (std::binary_search(hooks_.begin(), hooks_.end(), pc)) {
        in.real = in.op;
        in.op = Op::Hook;
    } else if (fuse && (in.op == Op::LsrImm || in.op == Op::StrImm)) {
        Emulator::fuse(pc, in);
        if (in.op == Op::Strobe)
            linkBusChain(pc);
    }
    // A run in RAM is made only of lines that already hold decoded code (see
    // fuse): a line that now does may complete the runs of the line before.
    if (fuse && newLine) {
        const uint32_t line = pc & ~(RAM_LINE - 1);
        for (uint32_t h = line - 2 * (LONGEST_FUSED - 1); h < line; h += 2) {
            if (!chip::inRam(h))
                continue;
            Instr& head = code_[RAM_SLOTS + ((h - chip::RAM_BASE) >> 1)];
            if (head.op == Op::LsrImm || head.op == Op::StrImm) {
                Emulator::fuse(h, head);
                if (head.op == Op::Strobe)
                    linkBusChain(h);
            }
        }
        chainsReachLine(line);
    }
    return in;
}

// Runs of instructions done in one step, each from the shapes the
// firmware's inner loops repeat:
// - Pixel, a pixel of the rotating scene's row: eight instructions of which
//   only the sixth reaches memory,
//     LSRS o, v, #a;  LSLS o, o, #b;  LSRS t, u, #c;  LSLS t, t, #d
//     ADDS o, o, t;   LDRH o, [p, o]; ADD u, du;      ADD v, dv
// - Strobe, a write on the LCD bus: a store (the data or CD), a store (WR
//   low), one instruction that does not branch, a store (WR high),
//     STR a, [b, #i]; STR c, [d, #j]; <shift, move, add or subtract with an
//     immediate, or LDM>; STR e, [f, #k]
// any registers and amounts. Where the run lies in one memory with no hook
// in it, its first slot becomes the run: the core does the run in one step
// when no event can fall due between its instructions, else the first alone
// as it is; a load or store that reaches anywhere else than the run expects
// goes on one instruction at a time from there. The field the first
// instruction leaves free (Pixel's `n`, Strobe's `m`) holds the cycles of
// the instructions after it as they run straight (without a flash wait or
// the GPIO block's shorter access).
void Emulator::fuse(uint32_t pc, Instr& head) {
    static constexpr Op PIXEL[] = {Op::LsrImm, Op::LslImm,  Op::LsrImm, Op::LslImm,
                                   Op::AddReg, Op::LdrhReg, Op::AddLow, Op::AddLow};
    const Op fused = head.op == Op::LsrImm ? Op::Pixel : Op::Strobe;
    const uint32_t length = fusedLength(fused);
    const bool inFlash = chip::inFlash(pc);
    if (inFlash ? pc + 2 * length > chip::FLASH_SIZE : pc + 2 * length > chip::RAM_END)
        return;
    // In RAM the instructions after the first are decoded here ahead of
    // their run only where their line already holds decoded code, so that
    // the lines marked as code (which a snapshot keeps) are those the code
    // run so far marks.
    if (!inFlash)
        for (uint32_t i = 1; i < length; ++i)
            if (!ramCodeLines_[(pc + 2 * i - chip::RAM_BASE) / RAM_LINE])
                return;
    uint32_t extra = 0;
    for (uint32_t i = 1; i < length; ++i) {
        const uint32_t a = pc + 2 * i;
        Instr& slot = code_[inFlash ? a >> 1 : RAM_SLOTS + ((a - chip::RAM_BASE) >> 1)];
        const Instr& g = slot.op == Op::Undecoded ? decodedAt(a, false) : slot;
        if (g.size != 2)
            return;
        if (fused == Op::Pixel ? g.op != PIXEL[i]
            : i != 2            ? g.op != Op::StrImm
                                : g.op != Op::LslImm && g.op != Op::LsrImm && g.op != Op::MovImm &&
                           g.op != Op::AddImm && g.op != Op::SubImm && g.op != Op::Ldm)
            return;
        extra += g.cost[0];
    }
    head.real = head.op;
    head.op = fused;
    (fused == Op::Pixel ? head.n : head.m) = static_cast<uint8_t>(extra);
    if (fused == Op::Pixel)
        chainPixels(pc);
}

// A store reached RAM that holds decoded code: the decodings that read the
// bytes are dropped, so the code runs as now written.
void Emulator::ramWritten(uint32_t offset, unsigned size) { dropDecodings(chip::RAM_BASE + offset, size); }

void Emulator::dropDecodings(uint32_t address, uint32_t size) {
    // From the halfword before: a 32-bit instruction there reads the first.
    const uint32_t from = (address & ~1u) - (address >= 2 ? 2 : 0), to = address + size;
    for (uint32_t a = from; a < to; a += 2) {
        size_t slot;
        if (chip::inFlash(a)) {
            slot = a >> 1;
        } else if (chip::inRam(a)) {
            slot = RAM_SLOTS + ((a - chip::RAM_BASE) >> 1);
        } else {
            continue;
        }
        Instr& in = code_[slot];
        if (in.op == Op::Undecoded || (a < address && in.size == 2))
            continue;
        if (chip::inRam(a)) {
            const uint32_t h = (a - chip::RAM_BASE) >> 1;
            ramDecoded_[h] = 0;
            if (in.size == 4 && h + 1 < sizeof ramDecoded_)
                ramDecoded_[h + 1] = 0;
        }
        in = Instr{};
    }
    // A run whose instructions read one of the halfwords stands for code no
    // longer there: decoded again when it runs.
    const uint32_t back = 2 * (LONGEST_FUSED - 1);
    for (uint32_t a = (address & ~1u) >= back ? (address & ~1u) - back : 0; a < to; a += 2) {
        Instr* in = chip::inFlash(a) ? &code_[a >> 1]
                    : chip::inRam(a) ? &code_[RAM_SLOTS + ((a - chip::RAM_BASE) >> 1)]
                                     : nullptr;
        if (in && isFused(in->op) && a + 2 * fusedLength(in->op) > (address & ~1u)) {
            if (chip::inRam(a))
                ramDecoded_[(a - chip::RAM_BASE) >> 1] = 0;
            *in = Instr{};
        }
    }
    dropChains(address & ~1u, to);
    // So does a chain of bus writes that holds one of them.
    if (!busChains_.empty())
        dropBusChains(address & ~1u, to);
}

bool Emulator::slowLoad(uint32_t a, unsigned size, uint64_t now, uint32_t& value) {
    if (a & (size - 1)) {
        faultAt("unaligned " + std::to_string(size * 8) + "-bit access: HardFault", a);
        return false;
    }
    const Chip::Mapped* w = chip_.windowAt(a);
    if (!w) {
        faultAt("read of unmapped memory", a);
        return false;
    }
    if (w->singleCycle) {
        cycles_ -= 1;
        now -= 1;
    }
    catchUp(now);
    chip_.instructionAddress = r_[15];
    uint32_t v = 0;
    if (const char* why = chip_.read(*w, a - w->base, now, v)) {
        faultAt(std::string("read: ") + why, a);
        return false;
    }
    value = size == 4 ? v : size == 2 ? v & 0xFFFF : v & 0xFF;
    if (w->raisesEvents)
        nextEvent_ = 0;  // a read may change what is pending (COUNTFLAG, the tick)
    return true;
}

bool Emulator::slowStore(uint32_t a, unsigned size, uint32_t value, uint64_t now) {
    if (a & (size - 1)) {
        faultAt("unaligned " + std::to_string(size * 8) + "-bit access: HardFault", a);
        return false;
    }
    const Chip::Mapped* w = chip_.windowAt(a);
    if (!w) {
        if (chip::inFlash(a))
            faultAt("write to flash", a);
        else if (a < chip::RAM_BASE && a >= chip::RAM_BASE - 1024)
            faultAt("stack overflow below RAM", a);
        else
            faultAt("write to unmapped memory", a);
        return false;
    }
    if (w->singleCycle) {
        cycles_ -= 1;
        now -= 1;
        chip_.instructionAddress = r_[15];
        if (const char* why = chip_.gpio.write(a - w->base, value, now)) {
            faultAt(std::string("write: ") + why, a);
            return false;
        }
        return true;
    }
    // The store takes effect at the end of its cycle: a zero of SysTick in
    // that cycle comes first, and the peripheral changes from the next.
    catchUp(now);
    chip_.instructionAddress = r_[15];
    if (const char* why = chip_.write(*w, a - w->base, value, now + 1)) {
        faultAt(std::string("write: ") + why, a);
        return false;
    }
    if (w->raisesEvents)
        nextEvent_ = 0;  // a write may pend or enable an interrupt, or request a reset
    return true;
}

void Emulator::execute() {
    static void* const HANDLERS[] = {
#define FWEMU_HANDLER(name) &&op_##name,
        FWEMU_OPS(FWEMU_HANDLER)
#undef FWEMU_HANDLER
    };
    uint32_t* const r = r_;
    uint8_t* const ram = ram_;
    const uint8_t* const flash = flash_;
    const uint8_t* const ramDecoded = ramDecoded_;
    uint64_t cycles, count, nz;
    uint32_t c, v, pc;
    uint32_t target = 0;  // of BX and POP {pc}
    Instr* in;
    FWEMU_RELOAD();

// The next instruction: the event check, its cost (`viaBranch`: its first
// word fetched anew) and its handler.
#define FWEMU_DISPATCH(viaBranch)          \
    do {                                   \
        if (cycles >= nextEvent_)          \
            goto event;                    \
        cycles += in->cost[viaBranch];     \
        ++count;                           \
        goto* HANDLERS[static_cast<uint8_t>(in->op)]; \
    } while (0)
#define FWEMU_NEXT(bytes)   \
    do {                    \
        pc += (bytes);      \
        in += (bytes) / 2;  \
        FWEMU_DISPATCH(0);  \
    } while (0)
// A change of flow to `target` (even), or a fetch fault there.
#define FWEMU_BRANCH(target)                                                                    \
    do {                                                                                        \
        pc = (target);                                                                          \
        lastTarget_ = pc;                                                                       \
        if (pc < chip::FLASH_SIZE) {                                                            \
            in = code_ + (pc >> 1);                                                             \
        } else if (pc - chip::RAM_BASE < chip::RAM_SIZE) {                                      \
            in = code_ + RAM_SLOTS + ((pc - chip::RAM_BASE) >> 1);                              \
        } else {                                                                                \
            FWEMU_SYNC();                                                                       \
            faultAt(chip_.windowAt(pc) ? "instruction fetch from a peripheral"                  \
                                       : "instruction fetch from unmapped memory",              \
                    pc);                                                                        \
            return;                                                                             \
        }                                                                                       \
        FWEMU_DISPATCH(1);                                                                      \
    } while (0)
// After something out of line that may have moved the PC (r[15]): on to
// `next`, the boundary's events (`event`) or straight to the instruction
// (`entry`, when the boundary has just been seen to).
#define FWEMU_GO_ON(next)                                                                       \
    do {                                                                                        \
        if (pc >= chip::FLASH_SIZE && pc - chip::RAM_BASE >= chip::RAM_SIZE) {                  \
            faultAt(chip_.windowAt(pc) ? "instruction fetch from a peripheral"                  \
                                       : "instruction fetch from unmapped memory",              \
                    pc);                                                                        \
            return;                                                                             \
        }                                                                                       \
        goto next;                                                                              \
    } while (0)

// A fused run left before its end, at the instruction at `pc` whose cost is
// taken: under the profile what ran of it is charged and that instruction
// noted (profileRunBreak), as the profile would have at its boundary.
#define FWEMU_RUN_BREAK()                           \
    do {                                            \
        if (__builtin_expect(run_.on, 0)) {         \
            r[15] = pc;                             \
            cycles_ = cycles;                       \
            instructions_ = count;                  \
            profileRunBreak();                      \
        }                                           \
    } while (0)

    // A run begins at a boundary: what is due there (an interrupt, a debug
    // check of the first instruction) comes first.
    goto event;

event: {
    // Instruction by instruction with nothing due (as at the top of
    // boundary()): only the checks of this instruction, with the loop's
    // registers and flags kept where they are unless the run stops here.
    if (nextEvent_ != 0 && cycles < due_ && !debugging_ && fault_.empty() && everyInstruction()) {
        r[15] = pc;
        cycles_ = cycles;
        instructions_ = count;
        if (config_.profile && !itrace_) {
            // A fused run is done in one step under the profile too where it
            // can be charged as one (profileRunStep).
            const int step = isFused(in->op) ? static_cast<int>(profileRunStep(pc, *in)) : int{profileStep(pc)};
            if (step == RUN_EXACT)
                goto entry;
            if (step == RUN_WHOLE)
                goto run_whole;
            if (step == RUN_CHAIN)
                goto chain_whole;
        } else if (!debugChecks(pc)) {
            goto entry;
        }
        FWEMU_SYNC();
        return;
    }
    FWEMU_SYNC();
    const bool stop = boundary();
    FWEMU_RELOAD();
    if (stop)
        return;
    FWEMU_GO_ON(entry);
}
// The jump to `event` loses whether the instruction was reached by a branch. Comparing with
// lastTarget_, which FWEMU_BRANCH sets before it dispatches, picks the right cost again.
entry:
    cycles += in->cost[pc == lastTarget_];
    ++count;
    goto* HANDLERS[static_cast<uint8_t>(in->op)];

// Decodes the slot and starts the instruction over. `entry` will count it again, so the count is
// taken back here; the cost is not, which relies on an undecoded slot costing 0.
op_Undecoded:
    in = &decodedAt(pc);
    --count;
    goto entry;
op_Hook:
    // Lets a hooked instruction run once after its hook has been dealt with. The count ties the
    // pass to that one execution: with 10 instructions run before it, `count` is 11 here and
    // skipCount_ must be 10. When a loop comes back to the same PC the count differs, and the hook
    // is seen again.
    if (skipHook_ == pc && skipCount_ == count - 1) {
        skipHook_ = NO_PC;
    } else {
        // Not run yet: its cost and count are taken back before the hook looks.
        cycles -= in->cost[pc == lastTarget_];
        --count;
        FWEMU_SYNC();
        if (atHook(pc))
            return;
        // If atHook returns false, the PC must still be at a hooked, decoded slot, because the
        // jump below goes through `in->real` of whatever slot is reloaded. Jumping through `op`
        // would only come back to this handler.
        FWEMU_RELOAD();
        cycles += in->cost[pc == lastTarget_];
        ++count;
    }
    goto* HANDLERS[static_cast<uint8_t>(in->real)];

// Serves subtraction too, as x + ~y + 1, where a carry out means no borrow. Overflow is when both
// operands differ in sign from the result: 0x7FFFFFFF + 1 gives 0x80000000, with v = 0x80000001
// (bit 31 set) and c = 0. The operands and the old carry are read before anything is written, so
// `dest` may overwrite a source register and `carry` may be `c` itself.
#define FWEMU_ADD(dest, x, y, carry)                          \
    do {                                                       \
        const uint32_t x_ = (x), y_ = (y);                     \
        const uint64_t u_ = uint64_t{x_} + y_ + (carry);       \
        const uint32_t res_ = static_cast<uint32_t>(u_);       \
        c = static_cast<uint32_t>(u_ >> 32);                   \
        v = (x_ ^ res_) & (y_ ^ res_);                         \
        nz = res_;                                             \
        dest;                                                  \
    } while (0)
// Sets N and Z and leaves V alone. C is left as the handler set it, so a shift must work out its
// carry beforehand, from a copy of the operand, as the destination may be the same register.
#define FWEMU_LOGIC(expr)             \
    do {                              \
        const uint32_t res_ = (expr); \
        r[in->d] = res_;              \
        nz = res_;                    \
    } while (0)

op_LslImm: {
    const uint32_t a = r[in->m], k = in->imm;
    c = (a >> (32 - k)) & 1;
    FWEMU_LOGIC(a << k);
    FWEMU_NEXT(2);
}
op_MovLow: {
    const uint32_t a = r[in->m];
    r[in->d] = a;
    if (in->n)
        nz = a;
    FWEMU_NEXT(2);
}
op_AddLow:
    r[in->d] += r[in->m];
    FWEMU_NEXT(2);
op_LsrImm: {
    const uint32_t a = r[in->m], k = in->imm;
    c = (a >> (k - 1)) & 1;
    FWEMU_LOGIC(a >> k);
    FWEMU_NEXT(2);
}
op_Lsr32:
    c = r[in->m] >> 31;
    FWEMU_LOGIC(0);
    FWEMU_NEXT(2);
op_AsrImm: {
    const uint32_t a = r[in->m], k = in->imm;
    c = (a >> (k - 1)) & 1;
    FWEMU_LOGIC(static_cast<uint32_t>(static_cast<int32_t>(a) >> k));
    FWEMU_NEXT(2);
}
op_Asr32: {
    const uint32_t a = r[in->m];
    c = a >> 31;
    FWEMU_LOGIC(static_cast<uint32_t>(static_cast<int32_t>(a) >> 31));
    FWEMU_NEXT(2);
}
op_AddReg:
    FWEMU_ADD(r[in->d] = res_, r[in->n], r[in->m], 0u);
    FWEMU_NEXT(2);
op_SubReg:
    FWEMU_ADD(r[in->d] = res_, r[in->n], ~r[in->m], 1u);
    FWEMU_NEXT(2);
op_AddImm:
    FWEMU_ADD(r[in->d] = res_, r[in->n], in->imm, 0u);
    FWEMU_NEXT(2);
op_SubImm:
    FWEMU_ADD(r[in->d] = res_, r[in->n], ~in->imm, 1u);
    FWEMU_NEXT(2);
op_MovImm:
    r[in->d] = in->imm;
    nz = in->imm;
    FWEMU_NEXT(2);
op_CmpImm:
    FWEMU_ADD((void)res_, r[in->n], ~in->imm, 1u);
    FWEMU_NEXT(2);
op_And:
    FWEMU_LOGIC(r[in->n] & r[in->m]);
    FWEMU_NEXT(2);
op_Eor:
    FWEMU_LOGIC(r[in->n] ^ r[in->m]);
    FWEMU_NEXT(2);
op_Orr:
    FWEMU_LOGIC(r[in->n] | r[in->m]);
    FWEMU_NEXT(2);
op_Bic:
    FWEMU_LOGIC(r[in->n] & ~r[in->m]);
    FWEMU_NEXT(2);
op_Mvn:
    FWEMU_LOGIC(~r[in->m]);
    FWEMU_NEXT(2);
op_Mul:
    FWEMU_LOGIC(r[in->n] * r[in->m]);
    FWEMU_NEXT(2);
op_Tst:
    nz = r[in->n] & r[in->m];
    FWEMU_NEXT(2);
op_LslReg: {
    const uint32_t a = r[in->n], k = r[in->m] & 0xFF;
    uint32_t res = a;
    if (k >= 33) {
        c = 0;
        res = 0;
    } else if (k == 32) {
        c = a & 1;
        res = 0;
    } else if (k) {
        c = (a >> (32 - k)) & 1;
        res = a << k;
    }
    FWEMU_LOGIC(res);
    FWEMU_NEXT(2);
}
op_LsrReg: {
    const uint32_t a = r[in->n], k = r[in->m] & 0xFF;
    uint32_t res = a;
    if (k >= 33) {
        c = 0;
        res = 0;
    } else if (k == 32) {
        c = a >> 31;
        res = 0;
    } else if (k) {
        c = (a >> (k - 1)) & 1;
        res = a >> k;
    }
    FWEMU_LOGIC(res);
    FWEMU_NEXT(2);
}
op_AsrReg: {
    const uint32_t a = r[in->n], k = r[in->m] & 0xFF;
    uint32_t res = a;
    if (k >= 32) {
        c = a >> 31;
        res = static_cast<uint32_t>(static_cast<int32_t>(a) >> 31);
    } else if (k) {
        c = (a >> (k - 1)) & 1;
        res = static_cast<uint32_t>(static_cast<int32_t>(a) >> k);
    }
    FWEMU_LOGIC(res);
    FWEMU_NEXT(2);
}
op_Ror: {
    const uint32_t a = r[in->n], k = r[in->m] & 0xFF;
    uint32_t res = a;
    if (k) {
        const uint32_t j = k & 31;
        res = j ? (a >> j) | (a << (32 - j)) : a;
        c = res >> 31;
    }
    FWEMU_LOGIC(res);
    FWEMU_NEXT(2);
}
op_Adc:
    FWEMU_ADD(r[in->d] = res_, r[in->n], r[in->m], c);
    FWEMU_NEXT(2);
op_Sbc:
    FWEMU_ADD(r[in->d] = res_, r[in->n], ~r[in->m], c);
    FWEMU_NEXT(2);
op_Rsb:
    FWEMU_ADD(r[in->d] = res_, 0u, ~r[in->m], 1u);
    FWEMU_NEXT(2);
op_CmpReg:
    FWEMU_ADD((void)res_, r[in->n], ~r[in->m], 1u);
    FWEMU_NEXT(2);
op_Cmn:
    FWEMU_ADD((void)res_, r[in->n], r[in->m], 0u);
    FWEMU_NEXT(2);
op_AddHi: {
    const uint32_t d = in->d;
    const uint32_t sum = (in->n == 15 ? pc + 4 : r[in->n]) + (in->m == 15 ? pc + 4 : r[in->m]);
    if (d == 15)
        FWEMU_BRANCH(sum & ~1u);
    r[d] = d == 13 ? sum & ~3u : sum;
    FWEMU_NEXT(2);
}
op_MovHi: {
    const uint32_t d = in->d;
    const uint32_t a = in->m == 15 ? pc + 4 : r[in->m];
    if (d == 15)
        FWEMU_BRANCH(a & ~1u);
    r[d] = d == 13 ? a & ~3u : a;
    FWEMU_NEXT(2);
}
op_Blx: {
    const uint32_t target = r[in->m];
    r[14] = (pc + 2) | 1;
    if (!(target & 1)) {
        FWEMU_SYNC();
        branchToArmState(target);
        return;
    }
    FWEMU_BRANCH(target & ~1u);
}
op_Bx:
    target = in->m == 15 ? pc + 4 : r[in->m];
// BX and POP {pc}: an exception return in Handler mode, else a branch that
// must stay in Thumb state.
exchange:
    if (ipsr_ && target >= 0xF0000000) {
        FWEMU_SYNC();
        const bool ok = exceptionReturn(target);
        FWEMU_RELOAD();
        if (!ok)
            return;
        FWEMU_GO_ON(event);
    }
    if (!(target & 1)) {
        FWEMU_SYNC();
        branchToArmState(target);
        return;
    }
    FWEMU_BRANCH(target & ~1u);

#define FWEMU_LOAD_OP(opname, Size, address, convert)        \
    op_##opname : {                                           \
        uint32_t loaded;                                      \
        FWEMU_LOAD(Size, address, cycles - 1, loaded);  \
        r[in->d] = convert;                                   \
        FWEMU_NEXT(2);                                        \
    }
#define FWEMU_STORE_OP(opname, Size, address)                   \
    op_##opname : FWEMU_STORE(Size, address, r[in->d], cycles - 1); \
    FWEMU_NEXT(2);
    FWEMU_LOAD_OP(LdrLit, 4, in->imm, loaded)
    FWEMU_LOAD_OP(LdrReg, 4, r[in->n] + r[in->m], loaded)
    FWEMU_LOAD_OP(LdrhReg, 2, r[in->n] + r[in->m], loaded)
    FWEMU_LOAD_OP(LdrbReg, 1, r[in->n] + r[in->m], loaded)
    FWEMU_LOAD_OP(LdrshReg, 2, r[in->n] + r[in->m], static_cast<uint32_t>(static_cast<int16_t>(loaded)))
    FWEMU_LOAD_OP(LdrsbReg, 1, r[in->n] + r[in->m], static_cast<uint32_t>(static_cast<int8_t>(loaded)))
    FWEMU_LOAD_OP(LdrImm, 4, r[in->n] + in->imm, loaded)
    FWEMU_LOAD_OP(LdrhImm, 2, r[in->n] + in->imm, loaded)
    FWEMU_LOAD_OP(LdrbImm, 1, r[in->n] + in->imm, loaded)
    FWEMU_STORE_OP(StrReg, 4, r[in->n] + r[in->m])
    FWEMU_STORE_OP(StrhReg, 2, r[in->n] + r[in->m])
    FWEMU_STORE_OP(StrbReg, 1, r[in->n] + r[in->m])
    FWEMU_STORE_OP(StrImm, 4, r[in->n] + in->imm)
    FWEMU_STORE_OP(StrhImm, 2, r[in->n] + in->imm)
    FWEMU_STORE_OP(StrbImm, 1, r[in->n] + in->imm)

op_Adr:
    // As in LdrLit, the PC-relative sum is already in `imm`.
    r[in->d] = in->imm;
    FWEMU_NEXT(2);
op_AddSpImm:
    r[in->d] = r[13] + in->imm;
    FWEMU_NEXT(2);
op_AddSp:
    r[13] += in->imm;
    FWEMU_NEXT(2);
op_SubSp:
    r[13] -= in->imm;
    FWEMU_NEXT(2);
op_Sxth:
    r[in->d] = static_cast<uint32_t>(static_cast<int16_t>(r[in->m]));
    FWEMU_NEXT(2);
op_Sxtb:
    r[in->d] = static_cast<uint32_t>(static_cast<int8_t>(r[in->m]));
    FWEMU_NEXT(2);
op_Uxth:
    r[in->d] = r[in->m] & 0xFFFF;
    FWEMU_NEXT(2);
op_Uxtb:
    r[in->d] = r[in->m] & 0xFF;
    FWEMU_NEXT(2);
op_Rev:
    r[in->d] = __builtin_bswap32(r[in->m]);
    FWEMU_NEXT(2);
op_Rev16: {
    const uint32_t a = r[in->m];
    r[in->d] = ((a & 0x00FF00FF) << 8) | ((a >> 8) & 0x00FF00FF);
    FWEMU_NEXT(2);
}
op_Revsh: {
    const uint32_t a = r[in->m];
    r[in->d] = static_cast<uint32_t>(static_cast<int16_t>(((a & 0xFF) << 8) | ((a >> 8) & 0xFF)));
    FWEMU_NEXT(2);
}
// Multiple registers from or to plain RAM (no decoded code in the lines
// they touch) go in one stretch; anything else access by access.
#define FWEMU_PLAIN_RAM(base, bytes)                                                       \
    ((base) - chip::RAM_BASE <= chip::RAM_SIZE - (bytes) && !((base) & 3) &&              \
     !(ramCodeLines_[((base) - chip::RAM_BASE) / RAM_LINE] |                               \
       ramCodeLines_[((base) - chip::RAM_BASE + (bytes) - 1) / RAM_LINE]))
op_Push: {
    const uint32_t base = r[13] - 4 * in->m;
    if (__builtin_expect(nextEvent_ < cycles, 0))
        if (const uint64_t at = abandonAt(cycles - in->m, cycles - 1)) {
            // The stores before `at` are made; SP stays.
            uint64_t now = cycles - in->m;
            uint32_t a = base;
            for (uint32_t list = in->imm; list && now < at; list &= list - 1, ++now, a += 4)
                FWEMU_STORE(4, a, r[__builtin_ctz(list)], now);
            cycles = at;
            goto abandoned;
        }
    if (FWEMU_PLAIN_RAM(base, 4u * in->m)) {
        uint8_t* at = ram + (base - chip::RAM_BASE);
        for (uint32_t list = in->imm; list; list &= list - 1, at += 4)
            writeLe<4>(at, r[__builtin_ctz(list)]);
        r[13] = base;
        FWEMU_NEXT(2);
    }
    uint64_t now = cycles - in->m;
    uint32_t a = base;
    for (uint32_t list = in->imm; list; list &= list - 1) {
        FWEMU_STORE(4, a, r[__builtin_ctz(list)], now);
        a += 4;
        ++now;
    }
    r[13] = base;
    FWEMU_NEXT(2);
}
op_Stm: {
    if (__builtin_expect(nextEvent_ < cycles, 0))
        if (const uint64_t at = abandonAt(cycles - in->m, cycles - 1)) {
            uint64_t now = cycles - in->m;
            uint32_t a = r[in->n];
            for (uint32_t list = in->imm; list && now < at; list &= list - 1, ++now, a += 4)
                FWEMU_STORE(4, a, r[__builtin_ctz(list)], now);
            cycles = at;
            goto abandoned;
        }
    if (FWEMU_PLAIN_RAM(r[in->n], 4u * in->m)) {
        uint8_t* at = ram + (r[in->n] - chip::RAM_BASE);
        for (uint32_t list = in->imm; list; list &= list - 1, at += 4)
            writeLe<4>(at, r[__builtin_ctz(list)]);
        r[in->n] += 4u * in->m;
        FWEMU_NEXT(2);
    }
    uint64_t now = cycles - in->m;
    uint32_t a = r[in->n];
    for (uint32_t list = in->imm; list; list &= list - 1) {
        FWEMU_STORE(4, a, r[__builtin_ctz(list)], now);
        a += 4;
        ++now;
    }
    r[in->n] = a;
    FWEMU_NEXT(2);
}
// LDM from RAM in one stretch, then `done`; else on to what follows.
#define FWEMU_LDM_FROM_RAM(done)                                                                    \
    if (const uint32_t base = r[in->n]; base - chip::RAM_BASE <= chip::RAM_SIZE - 4u * in->m && !(base & 3)) { \
        const uint8_t* at = ram + (base - chip::RAM_BASE);                                         \
        for (uint32_t list = in->imm; list; list &= list - 1, at += 4)                              \
            r[__builtin_ctz(list)] = readLe<4>(at);                                                 \
        if (!((in->imm >> in->n) & 1))                                                              \
            r[in->n] = base + 4u * in->m;                                                           \
        done;                                                                                       \
    }
op_Ldm: {
    if (__builtin_expect(nextEvent_ < cycles, 0))
        if (const uint64_t at = abandonAt(cycles - in->m, cycles - 1)) {
            // The loads before `at` are made (what they read is dropped).
            uint64_t now = cycles - in->m;
            uint32_t a = r[in->n], dropped;
            for (uint32_t list = in->imm; list && now < at; list &= list - 1, ++now, a += 4)
                FWEMU_LOAD(4, a, now, dropped);
            (void)dropped;
            cycles = at;
            goto abandoned;
        }
    FWEMU_LDM_FROM_RAM(FWEMU_NEXT(2))
    uint64_t now = cycles - in->m;
    uint32_t a = r[in->n], values[8];
    uint32_t i = 0;
    for (uint32_t list = in->imm; list; list &= list - 1) {
        FWEMU_LOAD(4, a, now, values[i]);
        a += 4;
        ++now;
        ++i;
    }
    i = 0;
    for (uint32_t list = in->imm; list; list &= list - 1)
        r[__builtin_ctz(list)] = values[i++];
    if (!((in->imm >> in->n) & 1))
        r[in->n] = a;
    FWEMU_NEXT(2);
}
op_Pop: {
    const bool toPc = in->imm & 0x8000;
    if (__builtin_expect(nextEvent_ < cycles, 0))
        if (const uint64_t at = abandonAt(cycles - in->m - (toPc ? 2 : 0), cycles - 1 - (toPc ? 2 : 0))) {
            uint64_t now = cycles - in->m - (toPc ? 2 : 0);
            uint32_t a = r[13], dropped;
            for (uint32_t list = in->imm; list && now < at; list &= list - 1, ++now, a += 4)
                FWEMU_LOAD(4, a, now, dropped);
            (void)dropped;
            cycles = at;
            goto abandoned;
        }
    uint64_t now = cycles - in->m - (toPc ? 2 : 0);
    uint32_t a = r[13], values[9];
    uint32_t i = 0;
    for (uint32_t list = in->imm; list; list &= list - 1) {
        FWEMU_LOAD(4, a, now, values[i]);
        a += 4;
        ++now;
        ++i;
    }
    i = 0;
    for (uint32_t list = in->imm & 0xFF; list; list &= list - 1)
        r[__builtin_ctz(list)] = values[i++];
    r[13] = a;
    if (!toPc)
        FWEMU_NEXT(2);
    target = values[i];
    goto exchange;
}
// An LDM, STM, PUSH or POP abandoned for an interrupt: its registers as
// they were, the PC still at it, so that it runs again from its start after
// the return; the boundary takes the interrupt now.
abandoned:
    restarted_ = pc;
    goto event;
op_Bcond:
    if (conditionHolds(in->n, nz, c, v)) {
        cycles += 1;
        FWEMU_BRANCH(in->imm);
    }
    FWEMU_NEXT(2);
op_B:
    FWEMU_BRANCH(in->imm);
op_Bl:
    r[14] = (pc + 4) | 1;
    FWEMU_BRANCH(in->imm);
op_Cpsie:
    primask_ = 0;
    nextEvent_ = 0;  // an interrupt held back may be taken now
    FWEMU_NEXT(2);
op_Cpsid:
    primask_ = 1;
    FWEMU_NEXT(2);
op_Nop:
    FWEMU_NEXT(2);
op_Barrier:
    FWEMU_NEXT(4);
op_Sev:
    eventRegister_ = true;
    FWEMU_NEXT(2);
// WFE goes on at once when its event register is set (clearing it), else
// both sleep; the boundary wakes the core by the rules of each (wakes()).
op_Wfe:
    if (eventRegister_) {
        eventRegister_ = false;
        FWEMU_NEXT(2);
    }
    sleeping_ = true;
    sleepOnEvent_ = true;
    nextEvent_ = 0;
    FWEMU_NEXT(2);
op_Wfi:
    sleeping_ = true;
    sleepOnEvent_ = false;
    nextEvent_ = 0;
    FWEMU_NEXT(2);
// Where SVCall cannot preempt (a handler of its priority or higher, or
// PRIMASK set) the call escalates to HardFault, which stacks the same
// return address; in the HardFault handler itself the core locks up.
op_Svc:
    nextEvent_ = 0;
    if (chip_.scs.priority(EXC_SVCALL) < executionPriority()) {
        chip_.scs.pendSvc();
    } else if (executionPriority() > -1) {
        chip_.scs.pendHardFault();
    } else {
        FWEMU_SYNC();
        lockUp();
        return;
    }
    FWEMU_NEXT(2);
op_Bkpt:
    FWEMU_SYNC();
    if (in->imm == SEMIHOSTING_BKPT && config_.semihosting) {
        // The host's work takes no emulated time: the BKPT costs its own cycle.
        if (!semihostingCall())
            return;
        FWEMU_RELOAD();
        FWEMU_NEXT(2);
    }
    fault("breakpoint instruction with no debugger: HardFault");
    return;
op_Msr: {
    const uint32_t value = r[in->n];
    switch (in->imm) {
    case 0: case 1: case 2: case 3:
        // Bits 31 to 28 are N, Z, C and V. N and Z together need bit 32: 0xC0000000 gives 1 << 32,
        // whose low half is 0 (Z) while the shift by 31 is still nonzero (N). Shifting by 3 brings
        // V from bit 28 to bit 31, where the loop keeps it.
        nz = (value & 0x80000000u) ? ((value & 0x40000000u) ? uint64_t{1} << 32 : 0x80000000u)
                                   : ((value & 0x40000000u) ? 0u : 1u);
        c = value >> 29 & 1;
        v = (value << 3) & 0x80000000u;
        break;
    case 5: case 6: case 7:
        break;  // IPSR and EPSR ignore writes
    // r[13] holds the stack pointer in use and otherSp_ the other one. The main stack is in use in
    // any handler, and in Thread mode while CONTROL bit 1 is clear; case 9 is the exact opposite,
    // for the process stack.
    case 8:
        ((ipsr_ || !(control_ & 2)) ? r[13] : otherSp_) = value & ~3u;
        break;
    case 9:
        ((!ipsr_ && (control_ & 2)) ? r[13] : otherSp_) = value & ~3u;
        break;
    // Clearing the mask may release an interrupt held back until now, so the boundary is checked
    // next.
    case 16:
        primask_ = value & 1;
        nextEvent_ = 0;
        break;
    // A handler stays on the main stack, so the selection is changed only in Thread mode.
    case 20:
        if (!ipsr_)
            selectStack(value & 2);
        // CONTROL.nPRIV reads as zero: this core has no unprivileged Thread mode.
        control_ &= 2;
        break;
    default:
        FWEMU_SYNC();
        fault("unpredictable instruction: HardFault");
        return;
    }
    FWEMU_NEXT(4);
}
op_Mrs: {
    uint32_t value;
    const uint32_t sysm = in->imm;
    switch (sysm) {
    // Bit 2 of the number leaves out the flags and bit 0 adds the exception number: 0 reads the
    // flags, 3 both, 5 the number alone and 6 zero. The sync must come first, because xpsr() is a
    // member function and the flags are in locals until then.
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: {
        FWEMU_SYNC();
        const uint32_t x = xpsr();
        value = ((sysm & 4) ? 0 : x & 0xF0000000) | ((sysm & 1) ? x & 0x3F : 0);
        break;
    }
    case 8:
        value = (ipsr_ || !(control_ & 2)) ? r[13] : otherSp_;
        break;
    case 9:
        value = (!ipsr_ && (control_ & 2)) ? r[13] : otherSp_;
        break;
    case 16:
        value = primask_;
        break;
    case 20:
        value = control_;
        break;
    default:
        FWEMU_SYNC();
        fault("unpredictable instruction: HardFault");
        return;
    }
    r[in->d] = value;
    FWEMU_NEXT(4);
}
// Eight instructions in one step (fuse): the first one's cost is
// charged; the seven after it run straight, the load adding its wait where
// it reads flash. Where an event could fall due at one of the boundaries
// between them, the first runs alone; where the load reaches anything but
// flash or RAM, or faults, the five before it are done and the load runs
// as it is.
op_Pixel:
    if (cycles + in->n + FLASH_WAIT_STATES >= nextEvent_)
        goto* HANDLERS[static_cast<uint8_t>(in->real)];
pixel_run: {
    const Instr* const f = in;
    r[f[0].d] = r[f[0].m] >> f[0].imm;
    r[f[1].d] = r[f[1].m] << f[1].imm;
    r[f[2].d] = r[f[2].m] >> f[2].imm;
    r[f[3].d] = r[f[3].m] << f[3].imm;
    FWEMU_ADD(r[f[4].d] = res_, r[f[4].n], r[f[4].m], 0u);
    const uint32_t a = r[f[5].n] + r[f[5].m];
    uint32_t half;
    if (a < chip::FLASH_SIZE && !(a & 1)) {
        half = readLe<2>(flash + a);
        cycles += FLASH_WAIT_STATES;
    } else if (a - chip::RAM_BASE < chip::RAM_SIZE && !(a & 1)) {
        half = readLe<2>(ram + (a - chip::RAM_BASE));
    } else {
        cycles += f[1].cost[0] + f[2].cost[0] + f[3].cost[0] + f[4].cost[0] + f[5].cost[0];
        count += 5;
        pc += 10;
        in += 5;
        goto leave_LdrhReg;
    }
    r[f[5].d] = half;
    r[f[6].d] += r[f[6].m];
    r[f[7].d] += r[f[7].m];
    cycles += f->n;
    count += PIXEL_RUN - 1;
    pc += 2 * PIXEL_RUN;
    in += PIXEL_RUN;
    FWEMU_DISPATCH(0);
}
// A write on the LCD bus in one step (fuse): each store as FWEMU_STORE
// makes it to the GPIO block, the instruction between them done here (an
// LDM from RAM too; from anywhere else it runs as it is).
// A store that reaches anything else runs as it is, and the run goes on
// from it one instruction at a time.
#define FWEMU_STROBE_STORE()                                       \
    do {                                                           \
        const uint32_t s_ = r[in->n] + in->imm;                    \
        if (s_ - chip::GPIO_BASE >= chip::GPIO_SIZE || (s_ & 3))   \
            goto leave_StrImm;                                     \
        FWEMU_GPIO_STORE(s_, r[in->d], cycles - 1);                \
    } while (0)
#define FWEMU_STROBE_STEP()      \
    do {                         \
        pc += 2;                 \
        ++in;                    \
        cycles += in->cost[0];   \
        ++count;                 \
    } while (0)
// The instruction between the WR stores.
#define FWEMU_STROBE_MIDDLE()                                 \
    do {                                                      \
        switch (in->op) {                                     \
        case Op::LslImm: {                                    \
            const uint32_t a = r[in->m], k = in->imm;         \
            c = (a >> (32 - k)) & 1;                          \
            FWEMU_LOGIC(a << k);                              \
            break;                                            \
        }                                                     \
        case Op::LsrImm: {                                    \
            const uint32_t a = r[in->m], k = in->imm;         \
            c = (a >> (k - 1)) & 1;                           \
            FWEMU_LOGIC(a >> k);                              \
            break;                                            \
        }                                                     \
        case Op::MovImm:                                      \
            r[in->d] = in->imm;                               \
            nz = in->imm;                                     \
            break;                                            \
        case Op::AddImm:                                      \
            FWEMU_ADD(r[in->d] = res_, r[in->n], in->imm, 0u); \
            break;                                            \
        case Op::SubImm:                                      \
            FWEMU_ADD(r[in->d] = res_, r[in->n], ~in->imm, 1u); \
            break;                                            \
        default: /* Ldm: from RAM here, else as it is */      \
            FWEMU_LDM_FROM_RAM(break)                         \
            goto leave_Ldm;                                   \
        }                                                     \
    } while (0)
op_Strobe:
    if (cycles + in->m >= nextEvent_)
        goto* HANDLERS[static_cast<uint8_t>(in->real)];
    FWEMU_STROBE_STORE();
    FWEMU_STROBE_STEP();
    FWEMU_STROBE_STORE();
    FWEMU_STROBE_STEP();
    FWEMU_STROBE_MIDDLE();
    FWEMU_STROBE_STEP();
    FWEMU_STROBE_STORE();
    FWEMU_NEXT(2);
// On from where a chain stopped (`e`), with the registers and flags it left.
#define FWEMU_CHAIN_ENDED(e)     \
    do {                         \
        in += ((e).pc - pc) / 2; \
        pc = (e).pc;             \
        cycles = (e).cycles;     \
        count = (e).count;       \
        nz = (e).nz;             \
        c = (e).c;               \
        v = (e).v;               \
    } while (0)
// A chain of pixel runs and their stores in one loop (core_chain.cpp): on
// from where it stopped, through that instruction's dispatch; or, where it
// did nothing, its first instruction as it is.
op_PixelChain: {
    const ChainEnd e = runPixelChain(*in, cycles, count);
    if (!e.pc)
        goto* HANDLERS[static_cast<uint8_t>(in->real)];
    FWEMU_CHAIN_ENDED(e);
    FWEMU_DISPATCH(0);
}
// A chain of bus writes (bus_chain.cpp) in one native loop: the words that
// end before the next event, where their stores reach port 2's masked pins
// and port 1's CLR and SET, their LDMs read RAM and the board sees every
// edge pass (Gpio::chainFits), else the first run as it is. First the
// registers, word by word in the instructions' order (chainRegisters, out
// of the loop: each word's data value taken as its store would take it),
// then the ports, the board and the panel take the data values in one go;
// the cycles, count, PC and the storing instruction's address end as after
// the last word's WR high.
op_BusChain: {
    const BusChain* const ch = busChainAt(pc);
    if (__builtin_expect(!ch || config_.profile, 0))
        goto op_Strobe;
    const uint64_t start = cycles - 2;  // the first store's cycle
    uint32_t n = static_cast<uint32_t>(ch->words.size());
    if (start + ch->words[n - 1].lastBoundary >= nextEvent_) {
        const auto fits = std::partition_point(ch->words.begin(), ch->words.begin() + n, [&](const BusChain::Word& w) {
            return start + w.lastBoundary < nextEvent_;
        });
        n = static_cast<uint32_t>(fits - ch->words.begin());
        if (n < 2)
            goto op_Strobe;
    }
    if (ch->loadBase != BusChain::NO_REGISTER) {
        const uint32_t base = r[ch->loadBase];
        if (base - chip::RAM_BASE > chip::RAM_SIZE - ch->loadBytes || (base & 3))
            goto op_Strobe;
    }
    if (!chip_.gpio.chainFits(r[ch->dataBase] + ch->dataOffset - chip::GPIO_BASE,
                              r[ch->fellBase] + ch->fellOffset - chip::GPIO_BASE,
                              r[ch->roseBase] + ch->roseOffset - chip::GPIO_BASE, r[ch->fellValue], r[ch->roseValue],
                              ch->times[0], ch->within, start))
        goto op_Strobe;
    uint32_t values[BusChain::MAX_WORDS];
    const ChainFlags flags = chainRegisters(*ch, n, values, {nz, c, v});
    nz = flags.nz;
    c = flags.c;
    v = flags.v;
    chip_.gpio.chainWrite(values, n, r[ch->fellValue], r[ch->roseValue], ch->times.data(), start);
    const BusChain::Word& last = ch->words[n - 1];
    chip_.instructionAddress = last.next - 2;
    cycles = start + last.end;
    count += last.instructions - 1;
    in += (last.next - pc) / 2;
    pc = last.next;
    FWEMU_DISPATCH(0);
}
op_Refused:
    if (static_cast<Refusal>(in->imm) == Refusal::OutsideMemory) {
        --count;  // run off the end of a memory: nothing was fetched, nothing ran
        FWEMU_SYNC();
        faultAt("instruction fetch from unmapped memory", pc);
        return;
    }
    FWEMU_SYNC();
    fault(std::string(refusalText(static_cast<Refusal>(in->imm))) + ": HardFault");
    return;

// A fused run done in one step under the profile (profileRunStep noted it):
// its first instruction's cost, then the run.
run_whole:
    cycles += in->cost[pc == lastTarget_];
    ++count;
    if (in->op == Op::Pixel)
        goto pixel_run;
    // A bus write: the panel's bus writes are noted after each store before
    // the last, for the run's charge.
    FWEMU_STROBE_STORE();
    runBus_[0] = profilePanel_->writes();
    FWEMU_STROBE_STEP();
    FWEMU_STROBE_STORE();
    runBus_[1] = profilePanel_->writes();
    FWEMU_STROBE_STEP();
    FWEMU_STROBE_MIDDLE();
    FWEMU_STROBE_STEP();
    FWEMU_STROBE_STORE();
    FWEMU_NEXT(2);
// A chain run under the profile (profileRunStep noted it): its first
// instruction's cost, then the chain up to the profile's next event; where
// it runs nothing, its first instruction as it is (noted as such).
chain_whole: {
    cycles += in->cost[pc == lastTarget_];
    ++count;
    const ChainEnd e = in->op == Op::PixelChain ? runPixelChainProfiled(*in, cycles, count)
                                                : runBusChainProfiled(pc, cycles, count, nz, c, v);
    if (!e.pc) {
        profileChainRefused();
        goto* HANDLERS[static_cast<uint8_t>(in->real)];
    }
    FWEMU_CHAIN_ENDED(e);
    FWEMU_DISPATCH(0);
}
// A run left before its end, at the instruction about to run as itself
// (its cost taken): under the profile what ran of the run is charged first.
leave_LdrhReg:
    FWEMU_RUN_BREAK();
    goto op_LdrhReg;
leave_StrImm:
    FWEMU_RUN_BREAK();
    goto op_StrImm;
leave_Ldm:
    FWEMU_RUN_BREAK();
    goto op_Ldm;
}

}  // namespace fwemu
