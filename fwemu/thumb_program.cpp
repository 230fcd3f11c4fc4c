/*
 * Translates a block of Thumb code once into a list of ThumbOps, then runs that list on a copy of
 * the registers and flags, recording stores instead of doing them. compileThumb() decodes with
 * Compiler, drops flag work that nothing reads, and then joins pairs with fuse(), which matches
 * only the flagless kinds and so has to come last. runThumbProgram() makes a Runner for one call,
 * whose loads see memory overlaid with the block's own earlier stores. Registers and flags go back
 * to the ThumbState only when the run succeeds; the ThumbRun is filled in as the run goes, so
 * after a failure it holds a partial record.
 */
#include "thumb_program.h"

#include <string.h>

#include "chip_map.h"

namespace fwemu {
namespace {

// The flags keep their xPSR positions, so flags_ can be copied from and to ThumbState::flags
// unchanged.
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

// A kind's number is its index into the CODE table in Runner::run(), so a new kind needs a label
// there and a table entry at the same position. One that sets or reads flags also belongs in
// flagsSet() or flagsRead(), or the flag pass in compileThumb() will drop flags it needs. KINDS
// stays last, as it is the count.
enum Kind : uint8_t {
    // Data processing; flags as the instruction sets them.
    MOVS_R,  // LSL #0
    // imm: 1-31; a shift by 0 is decoded as MOVS_R, which leaves C alone.
    LSL_I,
    LSR_I,  // imm: 1-32
    ASR_I,  // imm: 1-32
    ADD_R,
    SUB_R,
    ADD_I,  // d = n + imm, flags
    SUB_I,
    MOV_I,
    CMP_I,
    AND_R,
    EOR_R,
    LSL_R,
    LSR_R,
    ASR_R,
    ADC_R,
    SBC_R,
    ROR_R,
    TST_R,
    // d = 0 - m, worked out as ~m + 0 + 1 so that the flags come out as for a subtraction.
    RSB_R,
    CMP_R,
    CMN_R,
    ORR_R,
    MUL_R,
    BIC_R,
    MVN_R,
    // No flags: what the kinds above do where no later instruction reads
    // the flags they set before another sets them.
    LSL_I_NF,
    LSR_I_NF,
    ASR_I_NF,
    ADD_R_NF,
    SUB_R_NF,
    AND_R_NF,
    EOR_R_NF,
    ORR_R_NF,
    ADD_HI,   // d += m
    MOV_HI,   // d = m
    SET,      // d = imm
    ADD_NF,   // d = n + imm
    SXTH, SXTB, UXTH, UXTB, REV, REV16, REVSH,
    // Memory: t in d, base in n, offset register in m or offset in imm.
    STR_R, STRH_R, STRB_R, LDRSB_R, LDR_R, LDRH_R, LDRB_R, LDRSH_R,
    STR_I, STRB_I, STRH_I, LDR_I, LDRB_I, LDRH_I,
    LDR_ABS,  // d = [imm]
    // The lists' bytes in d.
    PUSH,     // imm: the list (bit 14 for LR)
    POP,      // imm: the list, never the PC
    STM,      // n!, imm: the list
    LDM,      // n, imm: the list; m: write back
    POP_PC,   // imm: the list with the PC: the loads, then a return the core does
    // Branches: imm the target.
    B,
    BCOND,  // d: the condition
    // Instructions the model leaves to the core.
    SPECIAL,      // the core goes on after it
    SPECIAL_END,  // and where it goes, the model cannot tell
    LOST,         // MRS: a register's value the model cannot know
    // Two operations in one, where the first's result is only the second's
    // operand (see fuse()).
    FIELD,     // d = (m >> imm) << n, no flags: LSR then LSL of a bit field
    LDRH_SUM,  // d = [n + m + the register imm names]: ADD then LDRH, the sum overwritten
    KINDS,  // the number of kinds
};

// Runs one program once. It takes every register and flag as real: the `known` and `flagsKnown`
// masks of the state are neither read nor changed, so the caller has to make sure that all are
// known.
class Runner {
public:
    Runner(ThumbState& s, const ThumbMemoryView& m, ThumbRun& run) : s_(s), m_(m), run_(run) {
        memcpy(r_, s.r, sizeof r_);
        flags_ = s.flags;
    }
    bool run(const ThumbProgram& p);

private:
    // Leaves C and V as they were, which the logical operations, MOV_I and MUL_R rely on.
    void nz(uint32_t x) { flags_ = (flags_ & ~(N | Z)) | (x & N) | (x == 0 ? Z : 0u); }
    void carry(bool c) { flags_ = (flags_ & ~C) | (c ? C : 0u); }
    // The one adder behind additions, subtractions and compares. a - b is passed as a + ~b + 1, so
    // C means "no borrow": 5 - 3 is 5 + 0xFFFFFFFC + 1 = 0x100000002, result 2 with C set. V is
    // set when both operands differ in sign from the result: 0x7FFFFFFF + 1 gives 0x80000000 and
    // V.
    uint32_t addc(uint32_t a, uint32_t b, uint32_t cin) {
        const uint64_t u = uint64_t{a} + b + cin;
        const uint32_t r = static_cast<uint32_t>(u);
        const uint32_t v = ((a ^ r) & (b ^ r)) >> 31;
        flags_ = (flags_ & ~(N | Z | C | V)) | (r & N) | (r == 0 ? Z : 0u) | static_cast<uint32_t>(u >> 32) << 29 |
                 v << 28;
        return r;
    }
    uint32_t shiftReg(unsigned op, uint32_t x, uint32_t amount);
    bool cond(unsigned c) const;
    // False when the value cannot be known.
    bool load(uint32_t a, unsigned size, bool signExtend, uint32_t& v);
    // Fills only the low `size` bytes of v, so load() clears v first.
    bool loadRam(uint32_t a, unsigned size, uint32_t& v);  // false outside RAM too
    // Records the store in run_ without writing memory; false when the record is full.
    bool store(uint32_t a, uint32_t v, unsigned size);

    // Written only at the end of a run that succeeds, from r_ and flags_.
    ThumbState& s_;
    const ThumbMemoryView& m_;
    ThumbRun& run_;
    // Working copy of the registers. r_[15] is not the PC: the decoder turns PC operands into
    // constants.
    uint32_t r_[16];
    uint32_t flags_;
    // Starts at 0 for each Runner, so stores that run_ already held at entry are not overlaid on
    // this run's loads.
    int ramStores_ = 0;
    // Indexes into run_.store of the stores that went to RAM, in program order, so that a load
    // need not look through stores to other places.
    uint16_t ramStore_[ThumbRun::MAX_STORES];
};

// Shifts by a register: op 0 is LSL, 1 LSR, 2 ASR, anything else ROR. Only the low byte of the
// amount counts, so it can be 32 or more, which C++ shifts do not allow and the cases below handle
// apart.
uint32_t Runner::shiftReg(unsigned op, uint32_t x, uint32_t amount) {
    const unsigned n = amount & 0xFF;
    // A shift by 0 sets N and Z but keeps C, which is why flagsSet() does not list C for these
    // kinds.
    if (n == 0) {
        nz(x);
        return x;
    }
    uint32_t r;
    bool c;
    switch (op) {
    case 0:
        // C is the last bit shifted out: bit 0 for an amount of 32, and 0 beyond that, where no
        // bit of x is left.
        c = n <= 32 && (x >> (32 - n) & 1);
        r = n < 32 ? x << n : 0;
        break;
    case 1:
        c = n <= 32 && (x >> (n - 1) & 1);
        r = n < 32 ? x >> n : 0;
        break;
    case 2:
        // From 32 up, the result and C are both copies of the sign bit.
        c = n < 32 ? (x >> (n - 1) & 1) : (x >> 31);
        r = n < 32 ? static_cast<uint32_t>(static_cast<int32_t>(x) >> n) : (x >> 31 ? ~0u : 0u);
        break;
    default: {
        // A rotation by a multiple of 32 leaves x as it is but still sets C from bit 31; k = 0 is
        // kept apart because x << 32 is undefined in C++.
        const unsigned k = n & 31;
        r = k ? (x >> k) | (x << (32 - k)) : x;
        c = r >> 31;
        break;
    }
    }
    nz(r);
    carry(c);
    return r;
}

// The upper three bits of c choose a test and the lowest one inverts it: c = 11 (LT) takes case 5,
// n == v, and returns its opposite. The flags are made bool first so that n == v compares truth
// values and not different bit positions.
bool Runner::cond(unsigned c) const {
    const uint32_t f = flags_;
    const bool n = f & N, z = f & Z, cy = f & C, v = f & V;
    bool r;
    switch (c >> 1) {
    case 0: r = z; break;
    case 1: r = cy; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = cy && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: r = true; break;
    }
    return (c & 1) && c != 15 ? !r : r;
}

inline bool Runner::load(uint32_t a, unsigned size, bool signExtend, uint32_t& v) {
    // An unaligned access is only noted; the run goes on, and the caller has to look at the flag
    // before using the results.
    if (a & (size - 1))
        run_.unaligned = true;
    v = 0;
    if (chip::inFlash(a)) {
        // Counted before the range check, so a read that then fails at the end of flash is in the
        // count too.
        ++run_.flashReads;
        // Overwritten at each flash read, so that in the end it holds the number of stores before
        // the last one.
        run_.storesBeforeFlashRead = run_.stores;
        if (a + size > chip::FLASH_SIZE)
            return false;
        // The address itself is the offset into m_.flash. The copy fills the low bytes of v, as on
        // a little-endian host.
        memcpy(&v, m_.flash + a, size);
    } else if (!loadRam(a, size, v)) {
        return false;
    }
    // Done after loadRam() has overlaid earlier stores, since the sign bit may come from one of
    // them.
    if (signExtend)
        v = size == 1 ? static_cast<uint32_t>(static_cast<int8_t>(v)) : static_cast<uint32_t>(static_cast<int16_t>(v));
    return true;
}

bool Runner::loadRam(uint32_t a, unsigned size, uint32_t& v) {
    if (chip::inRam(a)) {
        // A read that starts in RAM but runs past its end fails rather than giving part of a
        // value.
        if (a + size > chip::RAM_END)
            return false;
        // RAM from dataBase up is read straight from m_.data; RAM below it goes through peek(),
        // which may refuse.
        if (a >= m_.dataBase)
            memcpy(&v, m_.data + (a - m_.dataBase), size);
        else if (!m_.other->peek(a, size, v))
            return false;
        // Stores earlier in the block may have changed what is there: each
        // byte from the last store that covers it.
        for (int j = 0; j < ramStores_; ++j) {
            // Stores are applied oldest first, so later ones win. After a word 0x11223344 at A and
            // a byte 0xAA at A + 1, a halfword load from A becomes 0x3344 with the first store and
            // 0xAA44 with the second.
            const ThumbStore& st = run_.store[ramStore_[j]];
            if (st.address < a + size && a < st.address + st.size) {
                for (uint32_t i = 0; i < size; ++i) {
                    const uint32_t at = a + i;
                    if (at >= st.address && at < st.address + st.size) {
                        const uint32_t byte = (st.value >> (8 * (at - st.address))) & 0xFF;
                        v = (v & ~(0xFFu << (8 * i))) | byte << (8 * i);
                    }
                }
            }
        }
        return true;
    }
    return false;
}

inline bool Runner::store(uint32_t a, uint32_t v, unsigned size) {
    if (a & (size - 1))
        run_.unaligned = true;
    // With MAX_STORES recorded, one more store ends the run with false and the state unchanged.
    if (run_.stores == ThumbRun::MAX_STORES)
        return false;
    if (chip::inRam(a)) {
        if (ramStores_ == ThumbRun::MAX_STORES)
            return false;
        // The index is taken before run_.stores moves on below, so it names the entry this store
        // is about to fill.
        ramStore_[ramStores_++] = static_cast<uint16_t>(run_.stores);
    }
    // The store is recorded all the same; the flag tells the caller that the list holds one it
    // cannot do itself.
    if (!plainStore(a, size, m_.dataBase))
        run_.storesElsewhere = true;
    ThumbStore& st = run_.store[run_.stores++];
    st.address = a;
    st.addressKnown = true;
    st.size = static_cast<uint8_t>(size);
    // Only the bytes stored are kept: 0x12345678 stored as a halfword is kept as 0x5678. Size 4 is
    // kept apart because 1u << 32 is undefined.
    st.value = size == 4 ? v : v & ((1u << (8 * size)) - 1);
    st.valueKnown = true;
    return true;
}

bool Runner::run(const ThumbProgram& p) {
    // Falling through is the default: a B, or a BCOND whose condition holds, replaces this
    // address, and a BCOND that fails leaves it.
    run_.nextPc = p.end;
    run_.nextPcKnown = true;
    uint32_t* const r = r_;
    // Each operation jumps straight to the next one's code (a jump of its
    // own for each kind predicts far better than one shared switch).
    static const void* const CODE[] = {
        &&L_MOVS_R,
        &&L_LSL_I,
        &&L_LSR_I,
        &&L_ASR_I,
        &&L_ADD_R,
        &&L_SUB_R,
        &&L_ADD_I,
        &&L_SUB_I,
        &&L_MOV_I,
        &&L_CMP_I,
        &&L_AND_R,
        &&L_EOR_R,
        &&L_LSL_R,
        &&L_LSR_R,
        &&L_ASR_R,
        &&L_ADC_R,
        &&L_SBC_R,
        &&L_ROR_R,
        &&L_TST_R,
        &&L_RSB_R,
        &&L_CMP_R,
        &&L_CMN_R,
        &&L_ORR_R,
        &&L_MUL_R,
        &&L_BIC_R,
        &&L_MVN_R,
        &&L_LSL_I_NF,
        &&L_LSR_I_NF,
        &&L_ASR_I_NF,
        &&L_ADD_R_NF,
        &&L_SUB_R_NF,
        &&L_AND_R_NF,
        &&L_EOR_R_NF,
        &&L_ORR_R_NF,
        &&L_ADD_HI,
        &&L_MOV_HI,
        &&L_SET,
        &&L_ADD_NF,
        &&L_SXTH,
        &&L_SXTB,
        &&L_UXTH,
        &&L_UXTB,
        &&L_REV,
        &&L_REV16,
        &&L_REVSH,
        &&L_STR_R,
        &&L_STRH_R,
        &&L_STRB_R,
        &&L_LDRSB_R,
        &&L_LDR_R,
        &&L_LDRH_R,
        &&L_LDRB_R,
        &&L_LDRSH_R,
        &&L_STR_I,
        &&L_STRB_I,
        &&L_STRH_I,
        &&L_LDR_I,
        &&L_LDRB_I,
        &&L_LDRH_I,
        &&L_LDR_ABS,
        &&L_PUSH,
        &&L_POP,
        &&L_STM,
        &&L_LDM,
        &&L_POP_PC,
        &&L_B,
        &&L_BCOND,
        &&L_SPECIAL,
        &&L_SPECIAL_END,
        &&L_LOST,
        &&L_FIELD,
        &&L_LDRH_SUM};
    // This checks the number of entries only; an entry in the wrong place would compile and run
    // another kind's code.
    static_assert(sizeof CODE / sizeof CODE[0] == KINDS, "one entry for each kind, in order");
    const ThumbOp* op = p.ops.data();
    const ThumbOp* const end = op + p.ops.size();
    unsigned d, n, m;
    uint32_t v;
#define NEXT                          \
    do {                              \
        if (++op == end)              \
            goto done;                \
        d = op->d, n = op->n, m = op->m; \
        goto* CODE[op->kind];         \
    } while (0)
    // A block of nothing but NOPs or barriers has no operations: the state stays as it is and the
    // next PC is the block's end.
    if (op == end)
        goto done;
    d = op->d, n = op->n, m = op->m;
    goto* CODE[op->kind];
        L_MOVS_R: nz(r[m]); r[d] = r[m]; NEXT;
        // C is taken before r[d] is written, since d and m may be the same register: LSLS r0, r0,
        // #1 with 0x80000001 sets C from bit 31 and leaves 2. The two shifts below keep the same
        // order.
        L_LSL_I: carry(r[m] >> (32 - op->imm) & 1); r[d] = r[m] << op->imm; nz(r[d]); NEXT;
        L_LSR_I:
            carry(r[m] >> (op->imm - 1) & 1);
            // A C++ shift by 32 is undefined, so the zero is given directly.
            r[d] = op->imm == 32 ? 0 : r[m] >> op->imm;
            nz(r[d]);
            NEXT;
        L_ASR_I:
            carry(op->imm == 32 ? r[m] >> 31 : r[m] >> (op->imm - 1) & 1);
            // Shifting by 31 already fills the word with the sign bit, which is what a shift by 32
            // gives.
            r[d] = static_cast<uint32_t>(static_cast<int32_t>(r[m]) >> (op->imm == 32 ? 31 : op->imm));
            nz(r[d]);
            NEXT;
        L_ADD_R: r[d] = addc(r[n], r[m], 0); NEXT;
        L_SUB_R: r[d] = addc(r[n], ~r[m], 1); NEXT;
        L_ADD_I: r[d] = addc(r[n], op->imm, 0); NEXT;
        L_SUB_I: r[d] = addc(r[n], ~op->imm, 1); NEXT;
        L_MOV_I: r[d] = op->imm; nz(op->imm); NEXT;
        L_CMP_I: addc(r[n], ~op->imm, 1); NEXT;
        L_AND_R: r[d] &= r[m]; nz(r[d]); NEXT;
        L_EOR_R: r[d] ^= r[m]; nz(r[d]); NEXT;
        L_LSL_R: r[d] = shiftReg(0, r[d], r[m]); NEXT;
        L_LSR_R: r[d] = shiftReg(1, r[d], r[m]); NEXT;
        L_ASR_R: r[d] = shiftReg(2, r[d], r[m]); NEXT;
        L_ADC_R: r[d] = addc(r[d], r[m], (flags_ & C) ? 1 : 0); NEXT;
        // a + ~b + C is a - b - 1 when C is clear: a borrow left by an earlier subtraction carries
        // on into this one.
        L_SBC_R: r[d] = addc(r[d], ~r[m], (flags_ & C) ? 1 : 0); NEXT;
        L_ROR_R: r[d] = shiftReg(3, r[d], r[m]); NEXT;
        L_TST_R: nz(r[d] & r[m]); NEXT;
        L_RSB_R: r[d] = addc(~r[m], 0, 1); NEXT;
        L_CMP_R: addc(r[n], ~r[m], 1); NEXT;
        L_CMN_R: addc(r[d], r[m], 0); NEXT;
        L_ORR_R: r[d] |= r[m]; nz(r[d]); NEXT;
        L_MUL_R: r[d] *= r[m]; nz(r[d]); NEXT;
        L_BIC_R: r[d] &= ~r[m]; nz(r[d]); NEXT;
        L_MVN_R: r[d] = ~r[m]; nz(r[d]); NEXT;
        L_LSL_I_NF: r[d] = r[m] << op->imm; NEXT;
        L_LSR_I_NF: r[d] = op->imm == 32 ? 0 : r[m] >> op->imm; NEXT;
        L_ASR_I_NF: r[d] = static_cast<uint32_t>(static_cast<int32_t>(r[m]) >> (op->imm == 32 ? 31 : op->imm)); NEXT;
        L_ADD_R_NF: r[d] = r[n] + r[m]; NEXT;
        L_SUB_R_NF: r[d] = r[n] - r[m]; NEXT;
        L_AND_R_NF: r[d] &= r[m]; NEXT;
        L_EOR_R_NF: r[d] ^= r[m]; NEXT;
        L_ORR_R_NF: r[d] |= r[m]; NEXT;
        L_ADD_HI: r[d] += r[m]; NEXT;
        L_MOV_HI: r[d] = r[m]; NEXT;
        L_SET: r[d] = op->imm; NEXT;
        L_ADD_NF: r[d] = r[n] + op->imm; NEXT;
        L_SXTH: r[d] = static_cast<uint32_t>(static_cast<int16_t>(r[m])); NEXT;
        L_SXTB: r[d] = static_cast<uint32_t>(static_cast<int8_t>(r[m])); NEXT;
        L_UXTH: r[d] = r[m] & 0xFFFF; NEXT;
        L_UXTB: r[d] = r[m] & 0xFF; NEXT;
        L_REV: r[d] = __builtin_bswap32(r[m]); NEXT;
        L_REV16: r[d] = ((r[m] & 0x00FF00FFu) << 8) | ((r[m] >> 8) & 0x00FF00FFu); NEXT;
        L_REVSH:
            r[d] = static_cast<uint32_t>(static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(r[m]))));
            NEXT;
        L_STR_R: if (!store(r[n] + r[m], r[d], 4)) return false; NEXT;
        L_STRH_R: if (!store(r[n] + r[m], r[d], 2)) return false; NEXT;
        L_STRB_R: if (!store(r[n] + r[m], r[d], 1)) return false; NEXT;
        L_LDRSB_R: if (!load(r[n] + r[m], 1, true, v)) return false; r[d] = v; NEXT;
        L_LDR_R: if (!load(r[n] + r[m], 4, false, v)) return false; r[d] = v; NEXT;
        L_LDRH_R: if (!load(r[n] + r[m], 2, false, v)) return false; r[d] = v; NEXT;
        // Here n is the left shift's amount and not a register.
        L_FIELD: r[d] = op->imm == 32 ? 0 : (r[m] >> op->imm) << n; NEXT;
        // imm is a register number here. The three registers are read before r[d] is written, so d
        // may be one of them.
        L_LDRH_SUM: if (!load(r[n] + r[m] + r[op->imm], 2, false, v)) return false; r[d] = v; NEXT;
        L_LDRB_R: if (!load(r[n] + r[m], 1, false, v)) return false; r[d] = v; NEXT;
        L_LDRSH_R: if (!load(r[n] + r[m], 2, true, v)) return false; r[d] = v; NEXT;
        L_STR_I: if (!store(r[n] + op->imm, r[d], 4)) return false; NEXT;
        L_STRB_I: if (!store(r[n] + op->imm, r[d], 1)) return false; NEXT;
        L_STRH_I: if (!store(r[n] + op->imm, r[d], 2)) return false; NEXT;
        L_LDR_I: if (!load(r[n] + op->imm, 4, false, v)) return false; r[d] = v; NEXT;
        L_LDRB_I: if (!load(r[n] + op->imm, 1, false, v)) return false; r[d] = v; NEXT;
        L_LDRH_I: if (!load(r[n] + op->imm, 2, false, v)) return false; r[d] = v; NEXT;
        L_LDR_ABS: if (!load(op->imm, 4, false, v)) return false; r[d] = v; NEXT;
        // d is the list's size in bytes, and the lowest register goes to the lowest address. PUSH
        // {r4, lr} has imm 0x4010 and d 8: from SP 0x20001000, r4 goes to 0x20000FF8, LR to
        // 0x20000FFC, and SP becomes 0x20000FF8.
        L_PUSH: {
            uint32_t a = r[13] - d;
            const uint32_t bottom = a;
            for (int i = 0; i < 15; ++i)
                if (op->imm >> i & 1) {
                    if (!store(a, r[i], 4))
                        return false;
                    a += 4;
                }
            r[13] = bottom;
            NEXT;
        }
        L_STM: {
            uint32_t a = r[n];
            const uint32_t start = a;
            for (int i = 0; i < 8; ++i)
                if (op->imm >> i & 1) {
                    if (!store(a, r[i], 4))
                        return false;
                    a += 4;
                }
            // The base moves on only after the loop, so a base that is in the list is stored with
            // its old value.
            r[n] = start + d;
            NEXT;
        }
        L_POP:
        // POP comes here as an LDM with n = 13 and m = 1. The address runs in `a`, not in r[n], so
        // loading the base register does not disturb the loads after it.
        L_LDM: {
            uint32_t a = r[n];
            const uint32_t start = a;
            for (int i = 0; i < 15; ++i)
                if (op->imm >> i & 1) {
                    if (!load(a, 4, false, v))
                        return false;
                    r[i] = v;
                    a += 4;
                }
            // m is 0 when the base is in the list: the loaded value then stays instead of the
            // moved address.
            if (m)
                r[n] = start + d;
            NEXT;
        }
        // Only the target is noted. The list is run straight through to its end, so there is no
        // jump back into the program.
        L_B: run_.nextPc = op->imm; NEXT;
        L_BCOND:
            if (cond(d))
                run_.nextPc = op->imm;
            NEXT;
        L_POP_PC: {
            uint32_t a = r[13];
            const uint32_t start = a;
            for (int i = 0; i < 16; ++i)
                if (op->imm >> i & 1) {
                    // The PC's word is loaded like the others, so that it counts as a read and can
                    // fail, but its value is dropped.
                    if (!load(a, 4, false, v))
                        return false;
                    if (i < 15)
                        r[i] = v;
                    a += 4;
                }
            r[13] = start + d;
            run_.special = true;
            run_.nextPcKnown = false;
            NEXT;
        }
        // The run goes on with the registers and flags as they are; `special` tells the caller
        // that the results lack this instruction's effect.
        L_SPECIAL:
            run_.special = true;
            NEXT;
        L_SPECIAL_END:
            run_.special = true;
            run_.nextPcKnown = false;
            NEXT;
        L_LOST:
            return false;
#undef NEXT
// The one place where the caller's state is changed; the `return false` paths skip it. r15 is
// copied back too, and may hold the operand of a compare with the PC, so the next PC is to be
// taken from run_.nextPc.
done:
    memcpy(s_.r, r_, sizeof r_);
    s_.flags = flags_;
    return true;
}

// The decoder: one ThumbOp per instruction (two for BL, none for NOP).
class Compiler {
public:
    // Appends to `ops` without clearing it; compileThumb() does that first.
    explicit Compiler(std::vector<ThumbOp>& ops) : ops_(ops) {}
    void run(const uint8_t* code, uint32_t address, uint32_t size);

private:
    // The meaning of d, n, m and imm depends on the kind: d may be a register, a byte count or a
    // condition.
    void op(uint8_t kind, unsigned d = 0, unsigned n = 0, unsigned m = 0, uint32_t imm = 0) {
        ops_.push_back({kind, static_cast<uint8_t>(d), static_cast<uint8_t>(n), static_cast<uint8_t>(m), imm});
    }
    // The bytes a register list takes: in `d` of PUSH, POP, STM and LDM.
    static unsigned bytes(unsigned list) { return 4 * static_cast<unsigned>(__builtin_popcount(list)); }
    std::vector<ThumbOp>& ops_;
};

void Compiler::run(const uint8_t* code, uint32_t address, uint32_t size) {
    static constexpr uint8_t ALU[16] = {AND_R, EOR_R, LSL_R, LSR_R, ASR_R, ADC_R, SBC_R, ROR_R,
                                        TST_R, RSB_R, CMP_R, CMN_R, ORR_R, MUL_R, BIC_R, MVN_R};
    static constexpr uint8_t REGISTER_OFFSET[8] = {STR_R, STRH_R, STRB_R, LDRSB_R, LDR_R, LDRH_R, LDRB_R, LDRSH_R};
    uint32_t off = 0;
    // A halfword is taken only when both its bytes are in the block.
    while (off + 2 <= size) {
        const uint32_t pc = address + off;
        const uint16_t h = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
        off += 2;
        // The PC as an instruction reads it is its own address + 4; branches and PC operands start
        // from this.
        const uint32_t pc4 = pc + 4;
        const unsigned lo0 = h & 7, lo3 = (h >> 3) & 7, lo6 = (h >> 6) & 7, hi8 = (h >> 8) & 7;
        switch (h >> 11) {
        case 0x00: {
            const unsigned n = (h >> 6) & 31;
            if (n)
                op(LSL_I, lo0, 0, lo3, n);
            else
                op(MOVS_R, lo0, 0, lo3);
            break;
        }
        case 0x01:
        case 0x02: {
            // An encoded amount of 0 means 32 for LSR and ASR, unlike LSL, where it is a plain
            // move.
            const unsigned n = (h >> 6) & 31;
            op((h >> 11) == 1 ? LSR_I : ASR_I, lo0, 0, lo3, n ? n : 32);
            break;
        }
        case 0x03:
            if (h & 0x400)
                op((h & 0x200) ? SUB_I : ADD_I, lo0, lo3, 0, lo6);
            else
                op((h & 0x200) ? SUB_R : ADD_R, lo0, lo3, lo6);
            break;
        case 0x04: op(MOV_I, hi8, 0, 0, h & 0xFFu); break;
        case 0x05: op(CMP_I, 0, hi8, 0, h & 0xFFu); break;
        case 0x06: op(ADD_I, hi8, hi8, 0, h & 0xFFu); break;
        case 0x07: op(SUB_I, hi8, hi8, 0, h & 0xFFu); break;
        case 0x08:
            if ((h & 0xFC00) == 0x4000) {
                const unsigned alu = (h >> 6) & 0xF;
                // CMP's operands in n and m, the others' in d and m.
                op(ALU[alu], lo0, lo0, lo3);
            } else {
                // These forms reach r8-r15: bit 7 is the top bit of rd, and rm has four bits. An
                // rm of 15 becomes the constant pc4, since r_[15] does not hold the PC.
                const unsigned rd = ((h >> 4) & 8) | lo0, rm = (h >> 3) & 0xF;
                switch ((h >> 8) & 3) {
                case 0:
                    if (rd == 15)
                        op(SPECIAL_END);  // a branch the core does
                    else if (rm == 15)
                        op(ADD_NF, rd, rd, 0, pc4);
                    else
                        op(ADD_HI, rd, 0, rm);
                    break;
                case 1:
                    if (rd == 15) {
                        op(SET, 15, 0, 0, pc4);  // the PC as an operand
                        op(CMP_R, 0, 15, rm);
                    } else if (rm == 15) {
                        op(CMP_I, 0, rd, 0, pc4);
                    } else {
                        op(CMP_R, 0, rd, rm);
                    }
                    break;
                case 2:
                    if (rd == 15)
                        op(SPECIAL_END);
                    else if (rm == 15)
                        op(SET, rd, 0, 0, pc4);
                    else
                        op(MOV_HI, rd, 0, rm);
                    break;
                default:  // BX, BLX
                    // BLX's return address is the instruction after this 2-byte one, with bit 0
                    // set for Thumb state.
                    if (h & 0x80)
                        op(SET, 14, 0, 0, (pc + 2) | 1u);
                    op(SPECIAL_END);
                    break;
                }
            }
            break;
        // The base is rounded down to a word: at 0x102, pc4 is 0x106, so the base is 0x104 and an
        // offset field of 2 gives 0x10C.
        case 0x09: op(LDR_ABS, hi8, 0, 0, (pc4 & ~3u) + (h & 0xFFu) * 4); break;
        case 0x0A:
        case 0x0B: op(REGISTER_OFFSET[(h >> 9) & 7], lo0, lo3, lo6); break;
        case 0x0C: op(STR_I, lo0, lo3, 0, ((h >> 6) & 31) * 4); break;
        case 0x0D: op(LDR_I, lo0, lo3, 0, ((h >> 6) & 31) * 4); break;
        case 0x0E: op(STRB_I, lo0, lo3, 0, (h >> 6) & 31); break;
        case 0x0F: op(LDRB_I, lo0, lo3, 0, (h >> 6) & 31); break;
        case 0x10: op(STRH_I, lo0, lo3, 0, ((h >> 6) & 31) * 2); break;
        case 0x11: op(LDRH_I, lo0, lo3, 0, ((h >> 6) & 31) * 2); break;
        case 0x12: op(STR_I, hi8, 13, 0, (h & 0xFFu) * 4); break;
        case 0x13: op(LDR_I, hi8, 13, 0, (h & 0xFFu) * 4); break;
        case 0x14: op(SET, hi8, 0, 0, (pc4 & ~3u) + (h & 0xFFu) * 4); break;
        case 0x15: op(ADD_NF, hi8, 13, 0, (h & 0xFFu) * 4); break;
        case 0x16:
        case 0x17:
            if ((h & 0xFF00) == 0xB000) {
                const uint32_t imm = (h & 0x7Fu) * 4;
                // Subtraction is an addition that wraps round: SUB SP, #8 gets imm 0xFFFFFFF8.
                op(ADD_NF, 13, 13, 0, (h & 0x80) ? 0u - imm : imm);
            } else if ((h & 0xFF00) == 0xB200) {
                static constexpr uint8_t EXTEND[4] = {SXTH, SXTB, UXTH, UXTB};
                op(EXTEND[(h >> 6) & 3], lo0, 0, lo3);
            } else if ((h & 0x06FF) == 0x0400 && (h & 0xF600) == 0xB400) {
                op(SPECIAL);  // PUSH or POP of no register: the core refuses it
            } else if ((h & 0xFE00) == 0xB400) {
                op(PUSH, bytes(h & 0x1FF), 0, 0, (h & 0xFFu) | ((h & 0x100) ? 1u << 14 : 0u));
            } else if ((h & 0xFE00) == 0xBC00) {
                if (h & 0x100)
                    op(POP_PC, bytes(h & 0x1FF), 13, 1, (h & 0xFFu) | 1u << 15);
                else
                    op(POP, bytes(h & 0xFF), 13, 1, h & 0xFFu);
            } else if ((h & 0xFF00) == 0xBA00 && ((h >> 6) & 3) != 2) {
                static constexpr uint8_t REVERSE[4] = {REV, REV16, 0, REVSH};
                op(REVERSE[(h >> 6) & 3], lo0, 0, lo3);
            } else if (h != 0xBF00) {
                op(SPECIAL);  // CPS, BKPT, WFI and the other hints, undefined encodings
            }
            break;
        case 0x18:
        case 0x19:
            if (!(h & 0xFF))
                op(SPECIAL);  // STM or LDM of no register
            else if (h & 0x800)
                op(LDM, bytes(h & 0xFF), hi8, !((h & 0xFF) >> hi8 & 1), h & 0xFFu);
            else
                op(STM, bytes(h & 0xFF), hi8, 0, h & 0xFFu);
            break;
        case 0x1A:
        case 0x1B: {
            const unsigned c = (h >> 8) & 0xF;
            if (c >= 0xE) {
                op(SPECIAL_END);  // UDF, SVC
                break;
            }
            // The signed low byte counts halfwords: 0xFE is -2, so -4 from pc4, a branch to
            // itself.
            op(BCOND, c, 0, 0, pc4 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(h & 0xFF)) * 2));
            break;
        }
        case 0x1C:
            // The shift left puts the 11-bit offset's sign in bit 31; the shift right by one less
            // extends it and doubles it. For 0xE7FE the field 0x7FE becomes 0xFFC00000 and then
            // -4, a branch to itself.
            op(B, 0, 0, 0, pc4 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(h) << 21) >> 20));
            break;
        default: {
            if (off + 2 > size) {
                op(SPECIAL_END);  // the block ends inside the instruction
                break;
            }
            const uint16_t h2 = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
            // The second halfword is consumed whatever the instruction turns out to be, so that it
            // is not decoded as one of its own.
            off += 2;
            if (isBl(h, h2)) {
                const uint32_t imm = blOffset(h, h2);
                // BL is 4 bytes long, so pc4 is also the address after it; bit 0 marks Thumb
                // state.
                op(SET, 14, 0, 0, pc4 | 1u);
                op(B, 0, 0, 0, pc4 + imm);
            } else if ((h & 0xFFF0) == 0xF3E0) {
                op(LOST);  // MRS
            } else if (!((h & 0xFFF0) == 0xF3B0 && (h2 & 0xFF00) == 0x8F00)) {
                op(SPECIAL);  // MSR and what the core refuses; DSB, DMB and ISB do nothing here
            }
            break;
        }
        }
    }
}

}  // namespace

namespace {

// One bit per flag, in the order N, Z, C, V from bit 3 down: the top four bits of xPSR moved down
// by 28.
constexpr uint8_t NZ = 0xC, NZC = 0xE, NZCV = 0xF, CARRY = 0x2;

// The flags an operation always sets, and those it reads.
uint8_t flagsSet(uint8_t kind) {
    // List only flags that are set in every case: compileThumb() takes them as ending the life of
    // an earlier value, so a flag that is sometimes kept would lose the operation it came from.
    switch (kind) {
    case MOVS_R: case MOV_I: case AND_R: case EOR_R: case ORR_R: case BIC_R: case MVN_R: case MUL_R: case TST_R:
    case LSL_R: case LSR_R: case ASR_R: case ROR_R:  // C only when the amount is not 0
        return NZ;
    case LSL_I: case LSR_I: case ASR_I:
        return NZC;
    case ADD_R: case SUB_R: case ADD_I: case SUB_I: case CMP_I: case CMP_R: case CMN_R: case RSB_R: case ADC_R:
    case SBC_R:
        return NZCV;
    default:
        return 0;
    }
}

uint8_t flagsRead(uint8_t kind) {
    switch (kind) {
    case ADC_R: case SBC_R: return CARRY;
    // Taken as reading all four flags whatever its condition, which may keep some flag work that
    // is not needed but never drops any that is.
    case BCOND: return NZCV;
    default: return 0;
    }
}

// The same operation without its flags, where there is one (else `kind`).
ThumbOp withoutFlags(ThumbOp op) {
    switch (op.kind) {
    // Without flags a low-register move is the same as a high-register one, so the kind is shared.
    case MOVS_R: op.kind = MOV_HI; break;
    case MOV_I: op.kind = SET; break;
    case LSL_I: op.kind = LSL_I_NF; break;
    case LSR_I: op.kind = LSR_I_NF; break;
    case ASR_I: op.kind = ASR_I_NF; break;
    case ADD_R: op.kind = ADD_R_NF; break;
    case SUB_R: op.kind = SUB_R_NF; break;
    case ADD_I: op.kind = ADD_NF; break;
    // Becomes an addition of the negated constant: a SUB of 4 adds 0xFFFFFFFC.
    case SUB_I: op.kind = ADD_NF; op.imm = 0u - op.imm; break;
    case AND_R: op.kind = AND_R_NF; break;
    case EOR_R: op.kind = EOR_R_NF; break;
    case ORR_R: op.kind = ORR_R_NF; break;
    default: break;
    }
    return op;
}

// Pairs of operations that the scene's pixel loop is made of, done as one:
// fewer jumps from one operation to the next. Only where the first one's
// result is dead once the second has used it (the second overwrites it).
void fuse(std::vector<ThumbOp>& ops) {
    // The list is packed in place: `out` never passes i, so no operation is overwritten before it
    // has been read.
    size_t out = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const ThumbOp a = ops[i];
        if (i + 1 < ops.size()) {
            const ThumbOp b = ops[i + 1];
            // The left shift has to read the first result and overwrite it. With x = 0xF800, LSR
            // #11 then LSL #1 gives 0x1F and then 0x3E, done as one FIELD with imm = 11 and n = 1.
            if (a.kind == LSR_I_NF && b.kind == LSL_I_NF && b.m == a.d && b.d == a.d) {
                ops[out++] = {FIELD, a.d, static_cast<uint8_t>(b.imm), a.m, a.imm};
                ++i;
                continue;
            }
            // The base must not be the sum's register as well, since the sum would then count
            // twice in the address.
            if (a.kind == ADD_R_NF && b.kind == LDRH_R && b.d == a.d && b.m == a.d && b.n != a.d) {
                // ADD r3 = r1 + r2 and LDRH r3 = [r4 + r3] become d = 3, n = 4, m = 1, imm = 2,
                // loading from r4 + r1 + r2.
                ops[out++] = {LDRH_SUM, a.d, b.n, a.n, a.m};
                ++i;
                continue;
            }
        }
        ops[out++] = a;
    }
    ops.resize(out);
}

}  // namespace

// Replaces whatever `program` held. `end` is the address after the block, where a run goes on if
// no branch is taken.
void compileThumb(const uint8_t* code, uint32_t address, uint32_t size, ThumbProgram& program) {
    program.ops.clear();
    program.end = address + size;
    Compiler(program.ops).run(code, address, size);
    // Flags that no later operation reads before another sets them, and
    // that the block does not leave behind, need not be worked out.
    uint8_t live = NZCV;  // the core goes on with the block's flags
    // Goes backwards, so that `live` holds the flags still needed after the operation at hand. In
    // MOVS r0, #1; CMP r1, #0; BEQ the branch makes all four live, CMP keeps its flags and leaves
    // none live, and so MOVS becomes a plain SET.
    for (size_t i = program.ops.size(); i-- > 0;) {
        ThumbOp& op = program.ops[i];
        const uint8_t set = flagsSet(op.kind), read = flagsRead(op.kind);
        if (set && !(set & live))
            op = withoutFlags(op);
        // What the operation reads is added after what it sets is taken out: ADC_R does both with
        // C, and the C from before it must stay live.
        live = static_cast<uint8_t>((live & ~set) | read);
    }
    fuse(program.ops);
}

// `run` is added to and not cleared: its flash reads and stores follow those it already holds, so
// the caller calls clear() before a fresh block. False means that the model could not finish, and
// `state` is then as it was.
bool runThumbProgram(const ThumbProgram& program, ThumbState& state, const ThumbMemoryView& memory, ThumbRun& run) {
    return Runner(state, memory, run).run(program);
}

}  // namespace fwemu
