/*
 * Turns one or two Thumb halfwords into an Instr holding the operation, register numbers,
 * immediate and cycle costs. decode() picks the wide or narrow decoder by the first halfword, then
 * sets the size and adds flash wait states to the costs they filled in. PC-relative operands
 * become absolute addresses here, so an Instr holds only for the address it was decoded at. An
 * encoding that is turned down still yields an Instr, with Op::Refused and the reason in `imm`.
 * dataAccess() later combines a decoded Instr with register values to tell which memory it
 * touches.
 */
#include "fwemu/thumb_decode.h"

namespace fwemu {
namespace {

unsigned bits(uint32_t v) { return static_cast<unsigned>(__builtin_popcount(v)); }

// Cycles at zero wait states (ARM's Cortex-M0+ timings): data processing,
// shifts, moves, compares, MULS, extends, reverses, CPS and hints 1; loads
// and stores 2; LDM, STM, PUSH, POP 1 + N, POP with PC 3 + N; B 2, B<cond>
// 1 (taken: 2); BL 3; BX, BLX and writes to PC 2; MSR, MRS and the
// barriers 3.
Instr make(Op op, uint8_t cycles, uint8_t d = 0, uint8_t n = 0, uint8_t m = 0, uint32_t imm = 0) {
    Instr in;
    in.op = op;
    in.d = d;
    in.n = n;
    in.m = m;
    in.imm = imm;
    // Both costs start equal; decode() makes them differ for flash, where [0] is for running
    // straight on and [1] for arriving by a change of flow.
    in.cost[0] = in.cost[1] = cycles;
    return in;
}

Instr refused(Refusal r) { return make(Op::Refused, 1, 0, 0, 0, static_cast<uint32_t>(r)); }

// Flipping the sign bit and subtracting it again extends it upwards: 0xFE at width 8 gives 0x7E -
// 0x80 = -2. Bits of `v` above `width` must be clear.
int32_t signExtend(uint32_t v, unsigned width) {
    const uint32_t sign = 1u << (width - 1);
    return static_cast<int32_t>((v ^ sign) - sign);
}

Instr decodeWide(uint16_t first, uint16_t second, uint32_t address) {
    const uint32_t w = uint32_t{first} << 16 | second;
    // Bits 13 and 11 of the second halfword are left out of the test because they are J1 and J2,
    // part of the offset.
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) {
        // BL: S:I1:I2:imm10:imm11:0, I = NOT(J EOR S).
        const uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
        const uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
        const uint32_t offset = s << 24 | i1 << 23 | i2 << 22 | (first & 0x3FFu) << 12 | (second & 0x7FFu) << 1;
        // The offset counts from the instruction's address + 4. F7FF FFFE has S, I1 and I2 all 1
        // and an offset of 0x1FFFFFC, which is -4: a branch to itself.
        return make(Op::Bl, 3, 0, 0, 0, address + 4 + static_cast<uint32_t>(signExtend(offset, 25)));
    }
    if ((w & 0xFFF0FF00) == 0xF3808800) {
        const uint32_t n = first & 0xF, sysm = second & 0xFF;
        if (n == 13 || n == 15)
            return refused(Refusal::Unpredictable);
        // The special register's number goes into `imm` unchecked; only the general register is
        // validated here.
        return make(Op::Msr, 3, 0, static_cast<uint8_t>(n), 0, sysm);
    }
    if ((w & 0xFFFFF000) == 0xF3EF8000) {
        const uint32_t d = (second >> 8) & 0xF;
        if (d == 13 || d == 15)
            return refused(Refusal::Unpredictable);
        return make(Op::Mrs, 3, static_cast<uint8_t>(d), 0, 0, second & 0xFF);
    }
    // Bits 7-4 select the barrier: 4 DSB, 5 DMB, 6 ISB. All three become one op, and the option in
    // bits 3-0 is ignored.
    if ((w & 0xFFFFFFC0) == 0xF3BF8F40 && ((w >> 4) & 0xF) <= 6 && ((w >> 4) & 0xF) >= 4)
        return make(Op::Barrier, 3);
    if ((first & 0xEC00) == 0xEC00)
        return refused(Refusal::Coprocessor);
    return refused(Refusal::Undefined);
}

Instr decodeMisc(uint16_t h, uint32_t address) {
    (void)address;
    const uint8_t lo = h & 7, mid = (h >> 3) & 7;
    switch ((h >> 8) & 0xF) {
    case 0x0:
        return make((h & 0x80) ? Op::SubSp : Op::AddSp, 1, 0, 0, 0, (h & 0x7Fu) * 4);
    case 0x2: {
        static const Op EXTENDS[4] = {Op::Sxth, Op::Sxtb, Op::Uxth, Op::Uxtb};
        return make(EXTENDS[(h >> 6) & 3], 1, lo, 0, mid);
    }
    case 0x4:
    case 0x5: {
        // Moving bit 8 to bit 14 makes `list` a plain mask with bit n for register n. 0xB510 (PUSH
        // {r4, lr}) gives 0x4010: two registers, 3 cycles.
        const uint32_t list = (h & 0xFFu) | ((h & 0x100u) << 6);  // bit 8 is LR
        if (list == 0)
            return refused(Refusal::Unpredictable);
        return make(Op::Push, static_cast<uint8_t>(1 + bits(list)), 0, 0, static_cast<uint8_t>(bits(list)), list);
    }
    case 0x6:
        if (h == 0xB662)
            return make(Op::Cpsie, 1);
        if (h == 0xB672)
            return make(Op::Cpsid, 1);
        return refused(Refusal::Undefined);
    case 0xA: {
        // Op::Refused only marks the gap in the table. It must be caught before make(), or the
        // Instr would carry no chosen reason in `imm`.
        static const Op REVERSES[4] = {Op::Rev, Op::Rev16, Op::Refused, Op::Revsh};
        const Op op = REVERSES[(h >> 6) & 3];
        if (op == Op::Refused)
            return refused(Refusal::Undefined);
        return make(op, 1, lo, 0, mid);
    }
    case 0xC:
    case 0xD: {
        // Here bit 8 moves to bit 15. 0xBD10 (POP {r4, pc}) gives 0x8010: two registers, and 5
        // cycles because PC is loaded.
        const uint32_t list = (h & 0xFFu) | ((h & 0x100u) << 7);  // bit 8 is PC
        if (list == 0)
            return refused(Refusal::Unpredictable);
        const uint8_t cycles = static_cast<uint8_t>((list & 0x8000) ? 3 + bits(list) : 1 + bits(list));
        return make(Op::Pop, cycles, 0, 0, static_cast<uint8_t>(bits(list)), list);
    }
    case 0xE:
        return make(Op::Bkpt, 1, 0, 0, 0, h & 0xFFu);
    case 0xF:
        if (h & 0xF)
            return refused(Refusal::Undefined);  // IT
        switch ((h >> 4) & 0xF) {
        case 2:
            return make(Op::Wfe, 1);
        case 3:
            return make(Op::Wfi, 1);
        case 4:
            return make(Op::Sev, 1);
        default:
            return make(Op::Nop, 1);  // NOP, YIELD and the hints the core does not know
        }
    default:
        return refused(Refusal::Undefined);  // CBZ, CBNZ, SETEND
    }
}

Instr decodeNarrow(uint16_t h, uint32_t address) {
    const uint8_t lo = h & 7, mid = (h >> 3) & 7, hi = (h >> 6) & 7, top = (h >> 8) & 7;
    switch (h >> 11) {
    case 0x00:
        // A left shift by 0 is MOVS, which leaves the carry alone. MovLow also serves the flagless
        // MOV below, so `n` serves as its set-flags mark.
        if (((h >> 6) & 31) == 0) {
            Instr in = make(Op::MovLow, 1, lo, 0, mid);
            in.n = 1;  // MOVS: sets N and Z
            return in;
        }
        return make(Op::LslImm, 1, lo, 0, mid, (h >> 6) & 31);
    case 0x01:
        // A shift field of 0 means 32 for LSR and ASR. These get ops of their own, since `imm`
        // stays 0 and a 32-bit shift by 32 is undefined in C++.
        return make(((h >> 6) & 31) ? Op::LsrImm : Op::Lsr32, 1, lo, 0, mid, (h >> 6) & 31);
    case 0x02:
        return make(((h >> 6) & 31) ? Op::AsrImm : Op::Asr32, 1, lo, 0, mid, (h >> 6) & 31);
    case 0x03: {
        static const Op OPS[4] = {Op::AddReg, Op::SubReg, Op::AddImm, Op::SubImm};
        // Bits 8-6 are a register in the first two ops and a small constant in the last two, so
        // they are passed as both `m` and `imm`.
        return make(OPS[(h >> 9) & 3], 1, lo, mid, hi, hi);
    }
    case 0x04:
        return make(Op::MovImm, 1, top, 0, 0, h & 0xFFu);
    case 0x05:
        return make(Op::CmpImm, 1, 0, top, 0, h & 0xFFu);
    case 0x06:
        return make(Op::AddImm, 1, top, top, 0, h & 0xFFu);
    case 0x07:
        return make(Op::SubImm, 1, top, top, 0, h & 0xFFu);
    case 0x08:
        if (!(h & 0x0400)) {
            static const Op OPS[16] = {Op::And, Op::Eor, Op::LslReg, Op::LsrReg, Op::AsrReg, Op::Adc,
                                       Op::Sbc, Op::Ror, Op::Tst, Op::Rsb,    Op::CmpReg, Op::Cmn,
                                       Op::Orr, Op::Mul, Op::Bic, Op::Mvn};
            // The destination is also the first operand, except that RSBS negates the register in
            // `m`.
            return make(OPS[(h >> 6) & 15], 1, lo, lo, mid);
        }
        {
            // Bit 7 is the top bit of the destination: 0x4685 (MOV sp, r0) gives 8 | 5 = 13.
            const uint8_t dn = static_cast<uint8_t>(((h >> 4) & 8) | lo), m = (h >> 3) & 15;
            switch ((h >> 8) & 3) {
            case 0:
                if (dn == 15 && m == 15)
                    return refused(Refusal::Unpredictable);
                // What sets AddLow apart is that neither SP nor PC takes part; r8-r12 and LR use
                // it too.
                if (dn != 13 && dn != 15 && m != 13 && m != 15)
                    return make(Op::AddLow, 1, dn, dn, m);
                return make(Op::AddHi, dn == 15 ? 2 : 1, dn, dn, m);
            case 1:
                if ((dn < 8 && m < 8) || dn == 15 || m == 15)
                    return refused(Refusal::Unpredictable);
                return make(Op::CmpReg, 1, 0, dn, m);
            case 2:
                // SP as the source is allowed here, unlike in AddLow; writing SP or PC, or reading
                // PC, takes MovHi.
                if (dn != 13 && dn != 15 && m != 15)
                    return make(Op::MovLow, 1, dn, 0, m);  // `n` 0: no flags
                return make(Op::MovHi, dn == 15 ? 2 : 1, dn, 0, m);
            default:
                if (lo != 0 || ((h & 0x80) && m == 15))
                    return refused(Refusal::Unpredictable);
                return make((h & 0x80) ? Op::Blx : Op::Bx, 2, 0, 0, m);
            }
        }
    case 0x09:
        // The base is rounded down to a word: at address 0x1002 it is 0x1006 & ~3 = 0x1004.
        return make(Op::LdrLit, 2, top, 0, 0, ((address + 4) & ~3u) + (h & 0xFFu) * 4);
    case 0x0A:
    case 0x0B: {
        static const Op OPS[8] = {Op::StrReg, Op::StrhReg, Op::StrbReg, Op::LdrsbReg,
                                  Op::LdrReg, Op::LdrhReg, Op::LdrbReg, Op::LdrshReg};
        return make(OPS[(h >> 9) & 7], 2, lo, mid, hi);
    }
    case 0x0C:
        return make(Op::StrImm, 2, lo, mid, 0, ((h >> 6) & 31u) * 4);
    case 0x0D:
        return make(Op::LdrImm, 2, lo, mid, 0, ((h >> 6) & 31u) * 4);
    case 0x0E:
        return make(Op::StrbImm, 2, lo, mid, 0, (h >> 6) & 31u);
    case 0x0F:
        return make(Op::LdrbImm, 2, lo, mid, 0, (h >> 6) & 31u);
    case 0x10:
        return make(Op::StrhImm, 2, lo, mid, 0, ((h >> 6) & 31u) * 2);
    case 0x11:
        return make(Op::LdrhImm, 2, lo, mid, 0, ((h >> 6) & 31u) * 2);
    case 0x12:
        // SP-relative forms reuse the ordinary immediate ops with base register 13, so
        // dataAccess() needs no case for them.
        return make(Op::StrImm, 2, top, 13, 0, (h & 0xFFu) * 4);
    case 0x13:
        return make(Op::LdrImm, 2, top, 13, 0, (h & 0xFFu) * 4);
    case 0x14:
        return make(Op::Adr, 1, top, 0, 0, ((address + 4) & ~3u) + (h & 0xFFu) * 4);
    case 0x15:
        return make(Op::AddSpImm, 1, top, 13, 0, (h & 0xFFu) * 4);
    case 0x16:
    case 0x17:
        return decodeMisc(h, address);
    case 0x18:
    case 0x19: {
        // With base r2 the mask of lower registers is 3: STM of {r1, r2} is refused, while {r2,
        // r3} passes because the base is stored first.
        const uint32_t list = h & 0xFFu;
        // An empty list, or STM storing its base after a lower register
        // (the value stored is unknown), is unpredictable.
        if (list == 0 || (!(h & 0x0800) && ((list >> top) & 1) && (list & ((1u << top) - 1))))
            return refused(Refusal::Unpredictable);
        return make((h & 0x0800) ? Op::Ldm : Op::Stm, static_cast<uint8_t>(1 + bits(list)), 0, top,
                    static_cast<uint8_t>(bits(list)), list);
    }
    case 0x1A:
    case 0x1B: {
        const uint8_t cond = (h >> 8) & 0xF;
        if (cond == 0xE)
            return refused(Refusal::Undefined);  // UDF
        if (cond == 0xF)
            return make(Op::Svc, 1, 0, 0, 0, h & 0xFFu);
        // The condition travels in `n`, and the cost is that of a branch not taken.
        return make(Op::Bcond, 1, 0, cond, 0, address + 4 + static_cast<uint32_t>(signExtend(h & 0xFFu, 8) * 2));
    }
    default:  // 0x1C: B
        return make(Op::B, 2, 0, 0, 0, address + 4 + static_cast<uint32_t>(signExtend(h & 0x7FFu, 11) * 2));
    }
}

}  // namespace

Instr decode(uint16_t first, uint16_t second, uint32_t address, bool fromFlash) {
    Instr in = isWide(first) ? decodeWide(first, second, address) : decodeNarrow(first, address);
    in.size = isWide(first) ? 4 : 2;
    if (fromFlash) {
        // The core fetches 32-bit words: running straight, a word is fetched
        // when the instruction is the first to reach into it; after a change
        // of flow every word it touches is fetched.
        const uint32_t firstWord = address >> 2, lastWord = (address + in.size - 1) >> 2;
        // A 4-byte instruction at 0x1002 ends at 0x1005 and touches two words; a 2-byte one at an
        // even address touches one.
        const uint32_t touched = lastWord - firstWord + 1;
        // Off a word boundary, the first word already came in with the preceding halfword. A
        // 2-byte instruction at 0x1002 thus adds no wait when running straight on.
        const uint32_t fresh = (address & 3) ? touched - 1 : touched;
        in.cost[0] = static_cast<uint8_t>(in.cost[0] + fresh * FLASH_WAIT_STATES);
        in.cost[1] = static_cast<uint8_t>(in.cost[1] + touched * FLASH_WAIT_STATES);
    }
    return in;
}

const char* refusalText(Refusal r) {
    switch (r) {
    case Refusal::Coprocessor:
        return "coprocessor instruction";
    case Refusal::Unpredictable:
        return "unpredictable instruction";
    case Refusal::OutsideMemory:
        return "instruction fetch from unmapped memory";
    case Refusal::Undefined:
        break;
    }
    return "undefined instruction";
}

// Call it with the registers as they are before the instruction runs, since base and stack pointer
// updates would shift the range. It returns false, with `out` cleared, when the op has no case
// below.
bool dataAccess(const Instr& in, uint32_t pc, const uint32_t* r, DataAccess& out) {
    (void)pc;
    // A hooked or fused Instr has its `op` replaced; `real` holds the operation whose access is
    // wanted.
    const Op op = in.op == Op::Hook || isFused(in.op) ? in.real : in.op;
    out = {};
    auto one = [&](uint32_t address, uint32_t length, bool write) {
        out.address = address;
        out.length = length;
        out.read = !write;
        out.write = write;
        return true;
    };
    switch (op) {
    case Op::LdrLit:
        return one(in.imm, 4, false);
    case Op::StrReg:
        // The sum wraps at 32 bits, so an index register holding a negative offset works.
        return one(r[in.n] + r[in.m], 4, true);
    case Op::StrhReg:
        return one(r[in.n] + r[in.m], 2, true);
    case Op::StrbReg:
        return one(r[in.n] + r[in.m], 1, true);
    case Op::LdrReg:
        return one(r[in.n] + r[in.m], 4, false);
    case Op::LdrhReg:
    case Op::LdrshReg:
        return one(r[in.n] + r[in.m], 2, false);
    case Op::LdrbReg:
    case Op::LdrsbReg:
        return one(r[in.n] + r[in.m], 1, false);
    case Op::StrImm:
        return one(r[in.n] + in.imm, 4, true);
    case Op::LdrImm:
        return one(r[in.n] + in.imm, 4, false);
    case Op::StrhImm:
        return one(r[in.n] + in.imm, 2, true);
    case Op::LdrhImm:
        return one(r[in.n] + in.imm, 2, false);
    case Op::StrbImm:
        return one(r[in.n] + in.imm, 1, true);
    case Op::LdrbImm:
        return one(r[in.n] + in.imm, 1, false);
    case Op::Push: {
        // PUSH stores below SP: with SP 0x1000 and two registers the range is 0xFF8 to 0xFFF.
        const uint32_t n = bits(in.imm);
        return one(r[13] - 4 * n, 4 * n, true);
    }
    case Op::Pop:
        return one(r[13], 4 * bits(in.imm), false);
    case Op::Stm:
        return one(r[in.n], 4 * bits(in.imm), true);
    case Op::Ldm:
        return one(r[in.n], 4 * bits(in.imm), false);
    default:
        return false;
    }
}

}  // namespace fwemu
