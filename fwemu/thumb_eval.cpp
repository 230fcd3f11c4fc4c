/*
 * Evaluates straight runs of Thumb code in two ways. runThumb() walks a block with concrete
 * values, each marked known or unknown, and records its stores, flash reads and next PC in a
 * ThumbRun; memory is only peeked at. boundThumb() walks a block without values, keeping each
 * register as a range relative to an entry register, and boundedFlashReads() turns those ranges
 * into a flash read count for actual entry registers. Neither walk follows a branch: both go
 * through the bytes in order, so a branch belongs at the end of the block.
 */
#include "thumb_eval.h"

#include <string.h>

#include <algorithm>

#include "chip_map.h"

namespace fwemu {
namespace {

// The flags sit where the APSR has them; addc() relies on C being bit 29 and V bit 28 when it
// shifts results into place.
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

// A value and whether it is known. Arithmetic is done on `v` either way, and `k` is carried along
// beside it, so `v` means something only where `k` is true.
struct Val {
    uint32_t v;
    bool k;
};

// Values may be unknown, and are tracked as such.
class Model {
public:
    // Works on its own copy of the state (kept in registers where the
    // compiler can), written back at the end.
    Model(ThumbState& s, ThumbMemory& m, ThumbRun& run)
        : out_(s), m_(m), run_(run), known_(s.known), flags_(s.flags), flagsKnown_(s.flagsKnown) {
        memcpy(r_, s.r, sizeof r_);
    }
    // The state is handed back here, so it is complete only once the Model is gone; until then the
    // caller's copy holds the entry values.
    ~Model() {
        memcpy(out_.r, r_, sizeof r_);
        out_.known = known_;
        out_.flags = flags_;
        out_.flagsKnown = flagsKnown_;
    }

    void run(const uint8_t* code, uint32_t address, uint32_t size);

private:
    Val get(int r) const { return {r_[r], (known_ >> r & 1) != 0}; }
    void set(int r, Val x) {
        r_[r] = x.v;
        known_ = (known_ & ~(1u << r)) | static_cast<uint32_t>(x.k) << r;
    }
    // Changes only whether these flag bits are known; their values are left as they are.
    void known(uint32_t bits, bool k) { flagsKnown_ = (flagsKnown_ & ~bits) | (k ? bits : 0u); }
    void flag(uint32_t bit, bool value, bool k) {
        flags_ = (flags_ & ~bit) | (value ? bit : 0u);
        known(bit, k);
    }
    // N is copied straight from bit 31 of the result, as both are the top bit. C and V stay as
    // they were, which moves and logic operations need.
    void nz(Val x) {
        flags_ = (flags_ & ~(N | Z)) | (x.v & N) | (x.v == 0 ? Z : 0u);
        known(N | Z, x.k);
    }
    Val carry() const { return {(flags_ & C) ? 1u : 0u, (flagsKnown_ & C) != 0}; }
    // AddWithCarry, setting all four flags.
    Val addc(Val a, Val b, Val cin) {
        // One unknown input makes the result and all four flags unknown. Callers subtract by
        // passing ~b and a carry of 1, so C set means no borrow: 5 - 3 is 5 + 0xFFFFFFFC + 1 =
        // 0x100000002, result 2 with C set.
        const bool k = a.k && b.k && cin.k;
        const uint64_t u = uint64_t{a.v} + b.v + cin.v;
        const uint32_t r = static_cast<uint32_t>(u);
        const uint32_t v = ((a.v ^ r) & (b.v ^ r)) >> 31;  // both operands' sign differs from the result's
        flags_ = (flags_ & ~(N | Z | C | V)) | (r & N) | (r == 0 ? Z : 0u) | static_cast<uint32_t>(u >> 32) << 29 |
                 v << 28;
        known(N | Z | C | V, k);
        return {r, k};
    }
    bool cond(unsigned c, bool& known) const;

    Val load(Val address, unsigned size, bool signExtend);
    void store(Val address, Val value, unsigned size);
    void loadMultiple(int base, unsigned list, bool writeback);

    // The shift by register (LSL, LSR, ASR, ROR with Rm's bottom byte).
    Val shiftReg(unsigned op, Val x, Val amount);

    ThumbState& out_;
    ThumbMemory& m_;
    ThumbRun& run_;
    uint32_t r_[16];
    uint32_t known_, flags_, flagsKnown_;
    uint32_t pc_ = 0;
    int ramStores_ = 0;     // stores that may have changed RAM, by index
    // Indices into run_.store, in program order, so that load() can replay just the stores that
    // matter to it.
    uint16_t ramStore_[ThumbRun::MAX_STORES];
};

// Conditions come in pairs: the upper bits of `c` choose the test and bit 0 inverts it. `need`
// collects the flags the test reads.
bool Model::cond(unsigned c, bool& known) const {
    const uint32_t f = flags_, k = flagsKnown_;
    const bool n = f & N, z = f & Z, cy = f & C, v = f & V;
    uint32_t need;
    bool r;
    switch (c >> 1) {
    case 0: need = Z, r = z; break;
    case 1: need = C, r = cy; break;
    case 2: need = N, r = n; break;
    case 3: need = V, r = v; break;
    case 4: need = C | Z, r = cy && !z; break;
    case 5: need = N | V, r = n == v; break;
    case 6: need = N | V | Z, r = !z && n == v; break;
    default: need = 0, r = true; break;
    }
    // Strict: an unknown flag among those needed makes the outcome unknown, even where the others
    // would settle it, as with HI when C is known to be clear.
    known = (k & need) == need;
    return (c & 1) && c != 15 ? !r : r;
}

Val Model::load(Val a, unsigned size, bool signExtend) {
    // The address could be anywhere, so both marks are set and the result is unknown.
    if (!a.k) {
        run_.loadUnknown = true;
        run_.loadsElsewhere = true;
        return {0, false};
    }
    // Only noted; the load still goes on, and the caller decides from the mark what to make of the
    // block.
    if (a.v & (size - 1))
        run_.unaligned = true;
    uint32_t v = 0;
    if (chip::inFlash(a.v)) {
        ++run_.flashReads;
        // Overwritten at each flash read, so in the end it holds how many stores came before the
        // last one.
        run_.storesBeforeFlashRead = run_.stores;
    } else if (chip::inRam(a.v)) {
        if (!m_.peek(a.v, size, v))
            return {0, false};
        // Stores earlier in the block may have changed what is there: each
        // byte from the last store that covers it.
        for (int j = 0; j < ramStores_; ++j) {
            // Stores are replayed oldest first, so a later one wins. One with an unknown address
            // might have hit these bytes, so the load gives up, even if a later store covers them.
            const ThumbStore& st = run_.store[ramStore_[j]];
            if (!st.addressKnown)
                return {0, false};
            // Both ranges are half-open, so a store that ends just where the load begins does not
            // count as an overlap.
            if (st.address < a.v + size && a.v < st.address + st.size) {
                if (!st.valueKnown)
                    return {0, false};
                for (uint32_t i = 0; i < size; ++i) {
                    const uint32_t at = a.v + i;
                    if (at >= st.address && at < st.address + st.size) {
                        // Little-endian, byte by byte. A halfword 0x1234 stored at X + 2 over a
                        // word at X that held 0xAAAAAAAA makes the word read 0x1234AAAA.
                        const uint32_t byte = (st.value >> (8 * (at - st.address))) & 0xFF;
                        v = (v & ~(0xFFu << (8 * i))) | byte << (8 * i);
                    }
                }
            }
        }
        // Skips the peek below, which would fetch the old memory contents again and lose the bytes
        // merged in from stores.
        goto extend;
    } else {
        // Neither flash nor RAM: reading it might have effects or change with time, so it is not
        // peeked at.
        run_.loadsElsewhere = true;
        return {0, false};
    }
    if (!m_.peek(a.v, size, v))
        return {0, false};
extend:
    if (signExtend)
        v = size == 1 ? static_cast<uint32_t>(static_cast<int8_t>(v)) : static_cast<uint32_t>(static_cast<int16_t>(v));
    return {v, true};
}

// Records the store and leaves memory alone; later loads in the block find it through ramStore_.
void Model::store(Val a, Val x, unsigned size) {
    if (a.k && (a.v & (size - 1)))
        run_.unaligned = true;
    // When the table is full the store is dropped and `overflow` set, so the record is then no
    // longer the block's whole effect.
    if (run_.stores == ThumbRun::MAX_STORES) {
        run_.overflow = true;
        return;
    }
    // A store to an unknown address counts as a RAM store too, as it may be one. The index taken
    // here is the entry filled just below.
    if (!a.k || chip::inRam(a.v)) {
        if (ramStores_ == ThumbRun::MAX_STORES) {
            run_.overflow = true;
            return;
        }
        ramStore_[ramStores_++] = static_cast<uint16_t>(run_.stores);
    }
    ThumbStore& st = run_.store[run_.stores++];
    st.address = a.v;
    st.addressKnown = a.k;
    st.size = static_cast<uint8_t>(size);
    // Only the bytes that reach memory are kept: a byte store of 0x1FF records 0xFF. Words go
    // separately because a shift by 32 is undefined.
    st.value = size == 4 ? x.v : x.v & ((1u << (8 * size)) - 1);
    st.valueKnown = x.k;
}

void Model::loadMultiple(int base, unsigned list, bool writeback) {
    Val a = get(base);
    // Kept apart because `a` moves on with each word, while write-back counts from where the
    // transfer began.
    const Val start = a;
    for (int r = 0; r < 16; ++r) {
        if (!(list >> r & 1))
            continue;
        const Val x = load(a, 4, false);
        if (r == 15)
            run_.special = true;  // POP {..., pc}: a return the core does
        else
            set(r, x);
        a.v += 4;
    }
    // Comes after the loads. The caller passes false when the base is itself in an LDM list, so
    // the loaded value stands.
    if (writeback)
        set(base, {start.v + 4 * static_cast<uint32_t>(__builtin_popcount(list)), start.k});
}

Val Model::shiftReg(unsigned op, Val x, Val amount) {
    const bool k = x.k && amount.k;
    // Only the bottom byte of the register counts, so 0x100 shifts by 0 and 0xFF by 255. That is
    // why the cases below must handle counts beyond 31 themselves.
    const unsigned n = amount.v & 0xFF;
    Val r = x;
    r.k = k;
    if (n == 0) {
        nz(r);  // C unchanged
        return r;
    }
    bool c = false;
    switch (op) {
    case 0:  // LSL
        // C is the last bit shifted out: bit 0 for a shift by 32, and 0 beyond that. The test on
        // `n` also keeps the C++ shift within range.
        c = n <= 32 && (x.v >> (32 - n) & 1);
        r.v = n < 32 ? x.v << n : 0;
        break;
    case 1:  // LSR
        c = n <= 32 && (x.v >> (n - 1) & 1);
        r.v = n < 32 ? x.v >> n : 0;
        break;
    case 2:  // ASR
        // From 32 on the result is nothing but copies of the sign bit, and so is C.
        c = n < 32 ? (x.v >> (n - 1) & 1) : (x.v >> 31);
        r.v = n < 32 ? static_cast<uint32_t>(static_cast<int32_t>(x.v) >> n) : (x.v >> 31 ? ~0u : 0u);
        break;
    default: {  // ROR
        // Rotating by a multiple of 32 leaves the value alone but still sets C from bit 31; only a
        // count of 0, handled above, keeps C. The test on `m` avoids a shift by 32.
        const unsigned m = n & 31;
        r.v = m ? (x.v >> m) | (x.v << (32 - m)) : x.v;
        c = r.v >> 31;
        break;
    }
    }
    nz(r);
    flag(C, c, k);
    return r;
}

void Model::run(const uint8_t* code, uint32_t address, uint32_t size) {
    known_ |= 1u << 15;  // the PC: r_[15] is set for each instruction
    // The default is falling off the end of the block; branches below replace it or mark it
    // unknown.
    run_.nextPc = address + size;
    run_.nextPcKnown = true;
    uint32_t off = 0;
    while (off + 2 <= size) {
        pc_ = address + off;
        const uint16_t h = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
        off += 2;
        // Thumb code reads the PC as its own address plus 4, and branch targets below are counted
        // from this value.
        r_[15] = pc_ + 4;
        const unsigned lo0 = h & 7, lo3 = (h >> 3) & 7, lo6 = (h >> 6) & 7, hi8 = (h >> 8) & 7;
        switch (h >> 11) {
        case 0x00:
        case 0x01:
        case 0x02: {  // LSL, LSR, ASR by an immediate
            const Val x = get(lo3);
            const unsigned n = (h >> 6) & 31, op = h >> 11;
            Val r = x;
            if (op == 0) {
                // LSL by 0 is a plain move, so it leaves C alone and only N and Z are set.
                if (n) {
                    flag(C, x.v >> (32 - n) & 1, x.k);
                    r.v = x.v << n;
                }
            } else if (op == 1) {
                // A count of 0 stands for 32 here: the result is 0 and C takes bit 31.
                flag(C, n ? (x.v >> (n - 1) & 1) : (x.v >> 31), x.k);
                r.v = n ? x.v >> n : 0;
            } else {
                flag(C, n ? (x.v >> (n - 1) & 1) : (x.v >> 31), x.k);
                // ASR by 32 gives the same result as by 31, the sign in every bit, without the
                // undefined shift.
                r.v = static_cast<uint32_t>(static_cast<int32_t>(x.v) >> (n ? n : 31));
            }
            nz(r);
            set(lo0, r);
            break;
        }
        case 0x03: {  // ADD/SUB register or 3-bit immediate
            const Val a = get(lo3);
            // Bit 10 says whether bits 8-6 are a constant or a register, and bit 9 below says
            // subtract.
            const Val b = (h & 0x400) ? Val{lo6, true} : get(lo6);
            if (h & 0x200)
                set(lo0, addc(a, {~b.v, b.k}, {1, true}));
            else
                set(lo0, addc(a, b, {0, true}));
            break;
        }
        case 0x04: {  // MOVS
            const Val r{h & 0xFFu, true};
            nz(r);
            set(hi8, r);
            break;
        }
        case 0x05:  // CMP
            // The difference is thrown away; only the flags are wanted.
            addc(get(hi8), {~(h & 0xFFu), true}, {1, true});
            break;
        case 0x06:  // ADDS
            set(hi8, addc(get(hi8), {h & 0xFFu, true}, {0, true}));
            break;
        case 0x07:  // SUBS
            set(hi8, addc(get(hi8), {~(h & 0xFFu), true}, {1, true}));
            break;
        case 0x08:
            if ((h & 0xFC00) == 0x4000) {  // data processing
                const Val a = get(lo0), b = get(lo3);
                // Both operands must be known, even for AND with a known 0 or ORR with all ones.
                // That gives up some results but keeps the rule simple.
                const bool k = a.k && b.k;
                const unsigned op = (h >> 6) & 0xF;
                switch (op) {
                case 0x0: { const Val r{a.v & b.v, k}; nz(r); set(lo0, r); break; }
                case 0x1: { const Val r{a.v ^ b.v, k}; nz(r); set(lo0, r); break; }
                case 0x2: set(lo0, shiftReg(0, a, b)); break;
                case 0x3: set(lo0, shiftReg(1, a, b)); break;
                case 0x4: set(lo0, shiftReg(2, a, b)); break;
                case 0x5: set(lo0, addc(a, b, carry())); break;
                case 0x6: set(lo0, addc(a, {~b.v, b.k}, carry())); break;
                // SBC is a + ~b + C: a clear carry takes one more off, so 5 - 3 gives 1 with C
                // clear and 2 with C set.
                case 0x7: set(lo0, shiftReg(3, a, b)); break;
                case 0x8: nz({a.v & b.v, k}); break;
                // 0 - b written as ~b + 0 + 1, so that addc() gives the flags of a real
                // subtraction.
                case 0x9: set(lo0, addc({~b.v, b.k}, {0, true}, {1, true})); break;  // RSBS #0
                case 0xA: addc(a, {~b.v, b.k}, {1, true}); break;
                case 0xB: addc(a, b, {0, true}); break;
                case 0xC: { const Val r{a.v | b.v, k}; nz(r); set(lo0, r); break; }
                // MULS sets N and Z only; C and V keep their values.
                case 0xD: { const Val r{a.v * b.v, k}; nz(r); set(lo0, r); break; }
                case 0xE: { const Val r{a.v & ~b.v, k}; nz(r); set(lo0, r); break; }
                default: { const Val r{~b.v, b.k}; nz(r); set(lo0, r); break; }
                }
            } else {  // high registers, branch and exchange
                const unsigned rd = ((h >> 4) & 8) | lo0, rm = (h >> 3) & 0xF;
                switch ((h >> 8) & 3) {
                case 0:
                    // Writing the PC ends what can be followed here: the target is left unknown
                    // even if both operands are known. Other destinations get the sum and no flag
                    // changes.
                    if (rd == 15) {
                        run_.special = true;
                        run_.nextPcKnown = false;
                    } else {
                        const Val a = get(static_cast<int>(rd)), b = get(static_cast<int>(rm));
                        set(static_cast<int>(rd), {a.v + b.v, a.k && b.k});
                    }
                    break;
                case 1: {
                    const Val b = get(static_cast<int>(rm));
                    addc(get(static_cast<int>(rd)), {~b.v, b.k}, {1, true});
                    break;
                }
                case 2:
                    if (rd == 15) {
                        run_.special = true;
                        run_.nextPcKnown = false;
                    } else {
                        set(static_cast<int>(rd), get(static_cast<int>(rm)));
                    }
                    break;
                default:  // BX, BLX
                    // BLX leaves the address after itself in LR with bit 0 set for Thumb: at 0x200
                    // LR becomes 0x203. The target is not worked out, even from a known register.
                    if (h & 0x80)
                        set(14, {(pc_ + 2) | 1u, true});
                    run_.special = true;
                    run_.nextPcKnown = false;
                    break;
                }
            }
            break;
        case 0x09:  // LDR literal
            set(hi8, load({(r_[15] & ~3u) + (h & 0xFFu) * 4, true}, 4, false));
            break;
        case 0x0A:
        case 0x0B: {  // register offset
            const Val a0 = get(lo3), a1 = get(lo6);
            // The address is known only when both registers are; the sum wraps at 32 bits as on
            // the core.
            const Val a{a0.v + a1.v, a0.k && a1.k};
            switch ((h >> 9) & 7) {
            case 0: store(a, get(lo0), 4); break;
            case 1: store(a, get(lo0), 2); break;
            case 2: store(a, get(lo0), 1); break;
            case 3: set(lo0, load(a, 1, true)); break;
            case 4: set(lo0, load(a, 4, false)); break;
            case 5: set(lo0, load(a, 2, false)); break;
            case 6: set(lo0, load(a, 1, false)); break;
            default: set(lo0, load(a, 2, true)); break;
            }
            break;
        }
        case 0x0C:
        case 0x0D:
        case 0x0E:
        case 0x0F:
        case 0x10:
        case 0x11: {  // immediate offset: word, byte, halfword
            const unsigned kind = h >> 11;
            // The groups come in store/load pairs, the odd one being the load. The size also
            // scales the offset: 5 means 20 bytes for words, 10 for halfwords and 5 for bytes.
            const unsigned size = kind <= 0x0D ? 4 : kind <= 0x0F ? 1 : 2;
            const Val b = get(lo3);
            const Val a{b.v + ((h >> 6) & 31) * size, b.k};
            if (kind & 1)
                set(lo0, load(a, size, false));
            else
                store(a, get(lo0), size);
            break;
        }
        case 0x12:
        case 0x13: {  // SP-relative
            const Val sp = get(13);
            const Val a{sp.v + (h & 0xFFu) * 4, sp.k};
            if (h & 0x800)
                set(hi8, load(a, 4, false));
            else
                store(a, get(hi8), 4);
            break;
        }
        case 0x14:  // ADR
            set(hi8, {(r_[15] & ~3u) + (h & 0xFFu) * 4, true});
            break;
        case 0x15: {  // ADD Rd, SP, #imm
            const Val sp = get(13);
            set(hi8, {sp.v + (h & 0xFFu) * 4, sp.k});
            break;
        }
        case 0x16:
        case 0x17:
            if ((h & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm
                const Val sp = get(13);
                const uint32_t imm = (h & 0x7Fu) * 4;
                set(13, {(h & 0x80) ? sp.v - imm : sp.v + imm, sp.k});
            } else if ((h & 0xFF00) == 0xB200) {  // extends
                const Val x = get(lo3);
                uint32_t v;
                switch ((h >> 6) & 3) {
                case 0: v = static_cast<uint32_t>(static_cast<int16_t>(x.v)); break;
                case 1: v = static_cast<uint32_t>(static_cast<int8_t>(x.v)); break;
                case 2: v = x.v & 0xFFFF; break;
                default: v = x.v & 0xFF; break;
                }
                set(lo0, {v, x.k});
            } else if ((h & 0x06FF) == 0x0400 && (h & 0xF600) == 0xB400) {
                run_.special = true;  // PUSH or POP of no register: the core refuses it
            } else if ((h & 0xFE00) == 0xB400) {  // PUSH
                // The register list in register order, with LR moved from bit 8 to bit 14. PUSH
                // {r4, lr} at SP 0x100 stores r4 at 0xF8 and LR at 0xFC, and leaves SP at 0xF8.
                const unsigned list = (h & 0xFF) | ((h & 0x100) ? 1u << 14 : 0u);
                const Val sp = get(13);
                Val a{sp.v - 4 * static_cast<uint32_t>(__builtin_popcount(list)), sp.k};
                // SP is changed only after the loop, and to the lowest address, not to where `a`
                // ends up.
                const Val bottom = a;
                for (int r = 0; r < 15; ++r)
                    if (list >> r & 1) {
                        store(a, get(r), 4);
                        a.v += 4;
                    }
                set(13, bottom);
            } else if ((h & 0xFE00) == 0xBC00) {  // POP
                const unsigned list = (h & 0xFF) | ((h & 0x100) ? 1u << 15 : 0u);
                loadMultiple(13, list, true);
                // The return address comes from the stack and is not passed on as a next PC, even
                // if the load knew it.
                if (h & 0x100)
                    run_.nextPcKnown = false;
            } else if ((h & 0xFF00) == 0xBA00 && ((h >> 6) & 3) != 2) {  // REV, REV16, REVSH
                const Val x = get(lo3);
                uint32_t v;
                switch ((h >> 6) & 3) {
                case 0: v = __builtin_bswap32(x.v); break;
                case 1: v = ((x.v & 0x00FF00FFu) << 8) | ((x.v >> 8) & 0x00FF00FFu); break;
                // Swaps the low two bytes, then extends the sign: 0x0080 becomes 0x8000 and so
                // 0xFFFF8000.
                default: v = static_cast<uint32_t>(static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(x.v)))); break;
                }
                set(lo0, {v, x.k});
            } else if (h == 0xBF00) {
                // NOP
            } else {
                // CPS, BKPT, WFI and the other hints, undefined encodings.
                run_.special = true;
            }
            break;
        case 0x18: {  // STM Rn!, {list}
            const unsigned list = h & 0xFF;
            if (!list)
                run_.special = true;
            Val a = get(static_cast<int>(hi8));
            // Write-back comes after the loop, so a base that is also in the list is stored with
            // its old value.
            const Val start = a;
            for (int r = 0; r < 8; ++r)
                if (list >> r & 1) {
                    store(a, get(r), 4);
                    a.v += 4;
                }
            set(static_cast<int>(hi8), {start.v + 4 * static_cast<uint32_t>(__builtin_popcount(list)), start.k});
            break;
        }
        case 0x19:  // LDM Rn!, {list}: no write-back when Rn is in the list
            if (!(h & 0xFF))
                run_.special = true;
            loadMultiple(static_cast<int>(hi8), h & 0xFF, !((h & 0xFF) >> hi8 & 1));
            break;
        case 0x1A:
        case 0x1B: {
            const unsigned c = (h >> 8) & 0xF;
            if (c >= 0xE) {  // UDF, SVC
                run_.special = true;
                run_.nextPcKnown = false;
                break;
            }
            bool known = false;
            const bool taken = cond(c, known);
            // Unknown flags leave the next PC unknown. A known branch not taken keeps the
            // fall-through address set at the start.
            if (!known)
                run_.nextPcKnown = false;
            else if (taken)
                run_.nextPc = r_[15] + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(h & 0xFF)) * 2);
            break;
        }
        case 0x1C:  // B
            // Shifting left by 21 puts the offset's sign in bit 31, and shifting back by only 20
            // doubles it to bytes. 0xE7FE gives -4 from the address plus 4: a branch to itself.
            run_.nextPc = r_[15] + static_cast<uint32_t>((static_cast<int32_t>(static_cast<uint32_t>(h) << 21) >> 20));
            break;
        default: {  // 32-bit encodings
            // The block ends in the middle of a 32-bit instruction, so it can be neither decoded
            // nor stepped over.
            if (off + 2 > size) {
                run_.special = true;
                run_.nextPcKnown = false;
                break;
            }
            const uint16_t h2 = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
            off += 2;
            if (isBl(h, h2)) {
                const uint32_t imm = blOffset(h, h2);
                set(14, {(pc_ + 4) | 1u, true});
                run_.nextPc = pc_ + 4 + imm;
            } else if ((h & 0xFFF0) == 0xF3B0 && (h2 & 0xFF00) == 0x8F00) {
                // DSB, DMB, ISB: nothing to model
            } else {
                // MRS, MSR and what the core refuses.
                if ((h & 0xFFF0) == 0xF3E0)
                    set((h2 >> 8) & 0xF, {0, false});
                else
                    known_ &= ~(1u << 13);
                // MRS makes its destination unknown. For the rest SP is forgotten, since an MSR
                // can write it.
                run_.special = true;
            }
            break;
        }
        }
    }
    // The PC was known only for use as an operand; where execution goes on is given by `nextPc`,
    // not r[15].
    known_ &= ~(1u << 15);
}

}  // namespace

// The temporary Model is destroyed when the statement ends, which writes `state` back before this
// returns. Counters and marks in `run` are only added to, so one used before keeps its old
// records.
void runThumb(const uint8_t* code, uint32_t address, uint32_t size, ThumbState& state, ThumbMemory& memory,
              ThumbRun& run) {
    Model(state, memory, run).run(code, address, size);
}

}  // namespace fwemu

namespace fwemu {
namespace {

// A register's value: entry value of `base` + [lo, hi], or in [lo, hi]
// (base FIXED), or anything (base ANY). Offsets stay well inside 64 bits.
struct Range {
    // A register number 0-15, meaning that register's value on entry to the block, or one of the
    // two negative markers below.
    int base;
    int64_t lo, hi;
};
constexpr int FIXED = -1, ANY = -2;
constexpr int64_t WORD_MAX = 0xFFFFFFFFll;
// Far above any 32-bit value and far below 63 bits, so adding two ranges within it cannot
// overflow.
constexpr int64_t OFFSET_LIMIT = 1ll << 34;

Range fixedRange(int64_t lo, int64_t hi) { return {FIXED, lo, hi}; }
Range anyRange() { return {ANY, 0, 0}; }

// Each computed range goes through here. A fixed one that leaves 0 to 0xFFFFFFFF would wrap on the
// core, so it is given up. A relative one may still wrap once its base is known, which
// boundedFlashReads() checks.
Range checked(Range r) {
    if (r.base == ANY)
        return r;
    if (r.base == FIXED && (r.lo < 0 || r.hi > WORD_MAX))
        return anyRange();  // it wraps
    if (r.lo < -OFFSET_LIMIT || r.hi > OFFSET_LIMIT)
        return anyRange();
    return r;
}

Range add(Range a, Range b) {
    // Only one side may depend on an entry register: the sum of two cannot be written as one base
    // and an offset.
    if (a.base == ANY || b.base == ANY || (a.base != FIXED && b.base != FIXED))
        return anyRange();
    return checked({a.base == FIXED ? b.base : a.base, a.lo + b.lo, a.hi + b.hi});
}

Range subtract(Range a, Range b) {
    // What is taken away must be fixed, so even r0 - r0 counts as unknown.
    if (a.base == ANY || b.base != FIXED)
        return anyRange();
    // The ends cross over: [10, 20] minus [1, 4] is [6, 19].
    return checked({a.base, a.lo - b.hi, a.hi - b.lo});
}

class Bounder {
public:
    // At the start each register is exactly its own entry value, an offset of 0 from itself.
    Bounder(ThumbBounds& out, const uint8_t* flash) : out_(out), flash_(flash) {
        for (int r = 0; r < 16; ++r)
            reg_[r] = {r, 0, 0};
    }
    void run(const uint8_t* code, uint32_t address, uint32_t size);

private:
    // Notes `count` accesses whose start addresses lie in `a`. What can be settled now is counted
    // at once; the rest becomes a bound to be checked against entry registers.
    void access(Range a, bool store, unsigned count) {
        // Nothing is known of the address, so the bounds cannot account for this access, and
        // `complete` says so.
        if (a.base == ANY) {
            out_.complete = false;
            return;
        }
        if (a.base == FIXED) {
            // Settled here: in flash, elsewhere, or not known.
            constexpr uint32_t AIRCR = chip::SCS_BASE + 0xD0C;
            // A store matters only if it might reach AIRCR, the register that takes a reset
            // request; `hi` is a start address, so 3 more bytes are allowed for. A load matters if
            // its range lies across the end of flash, where it may or may not be a flash read.
            if (store ? (a.lo <= AIRCR && AIRCR <= a.hi + 3) : (a.lo < chip::FLASH_SIZE && a.hi >= chip::FLASH_SIZE))
                out_.complete = false;
            else if (!store && a.hi < chip::FLASH_SIZE)
                out_.fixedFlashReads += count;
            return;
        }
        for (int i = 0; i < out_.n; ++i) {
            ThumbBound& b = out_.bound[i];
            // One bound per base and direction, widened to cover each access. That saves entries
            // but can cost an answer: a flash and a RAM access merged this way cross the boundary
            // and are refused later.
            if (b.base == a.base && b.store == store) {
                b.lo = std::min(b.lo, a.lo);
                b.hi = std::max(b.hi, a.hi);
                b.count = static_cast<uint16_t>(b.count + count);
                return;
            }
        }
        // No room for another base, so the access goes uncounted and the bounds are marked
        // incomplete.
        if (out_.n == ThumbBounds::MAX) {
            out_.complete = false;
            return;
        }
        ThumbBound& b = out_.bound[out_.n++];
        b.base = static_cast<int8_t>(a.base);
        b.store = store;
        b.count = static_cast<uint16_t>(count);
        b.lo = a.lo;
        b.hi = a.hi;
    }
    // `n` words from `a` on.
    void words(Range a, unsigned n, bool store) {
        // The range holds start addresses, so it grows to the start of the last word: three words
        // from 0x100 give [0x100, 0x108]. A count of 0 adds nothing.
        if (n)
            access(checked({a.base, a.lo, a.hi + 4 * (static_cast<int64_t>(n) - 1)}), store, n);
    }
    // What a zero-extending load can return. A full word could be anything, so later addresses
    // made from it are unknown.
    Range loaded(unsigned size) const { return size == 1 ? fixedRange(0, 0xFF) : size == 2 ? fixedRange(0, 0xFFFF) : anyRange(); }

    ThumbBounds& out_;
    const uint8_t* flash_;
    Range reg_[16];
};

void Bounder::run(const uint8_t* code, uint32_t address, uint32_t size) {
    uint32_t off = 0;
    while (off + 2 <= size) {
        const uint32_t pc = address + off;
        const uint16_t h = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
        off += 2;
        // Set anew for each instruction, which also undoes anything an earlier one left in this
        // slot.
        reg_[15] = fixedRange(pc + 4, pc + 4);
        const unsigned lo0 = h & 7, lo3 = (h >> 3) & 7, lo6 = (h >> 6) & 7, hi8 = (h >> 8) & 7;
        const Range literalBase = fixedRange((pc + 4) & ~3u, (pc + 4) & ~3u);
        switch (h >> 11) {
        case 0x00: {  // LSL #n (MOVS when n is 0)
            const unsigned n = (h >> 6) & 31;
            const Range x = reg_[lo3];
            if (n == 0)
                reg_[lo0] = x;
            else if (x.base == FIXED && (x.hi << n) <= WORD_MAX)
                reg_[lo0] = fixedRange(x.lo << n, x.hi << n);
            else
                reg_[lo0] = anyRange();
            break;
        }
        case 0x01: {  // LSR #n (32 when n is 0)
            const unsigned n = ((h >> 6) & 31) ? (h >> 6) & 31 : 32;
            const Range x = reg_[lo3];
            // Even an unknown value becomes bounded once shifted right: by 24 it is in [0, 255].
            if (x.base == FIXED)
                reg_[lo0] = fixedRange(x.lo >> n, x.hi >> n);
            else
                reg_[lo0] = fixedRange(0, WORD_MAX >> n);
            break;
        }
        case 0x03: {
            const Range a = reg_[lo3];
            const Range b = (h & 0x400) ? fixedRange(lo6, lo6) : reg_[lo6];
            reg_[lo0] = (h & 0x200) ? subtract(a, b) : add(a, b);
            break;
        }
        case 0x04:
            reg_[hi8] = fixedRange(h & 0xFF, h & 0xFF);
            break;
        case 0x05:
            break;
        case 0x06:
            reg_[hi8] = add(reg_[hi8], fixedRange(h & 0xFF, h & 0xFF));
            break;
        case 0x07:
            reg_[hi8] = subtract(reg_[hi8], fixedRange(h & 0xFF, h & 0xFF));
            break;
        case 0x08:
            if ((h & 0xFC00) == 0x4000) {
                const unsigned op = (h >> 6) & 0xF;
                const Range a = reg_[lo0], b = reg_[lo3];
                // These set flags only, and flags are not tracked here, so the register keeps its
                // range.
                if (op == 0x8 || op == 0xA || op == 0xB)
                    break;  // TST, CMP, CMN
                // AND cannot exceed either operand, so one fixed side is enough: an unknown value
                // masked with 0xFF is in [0, 255]. The lower end drops to 0, since bits may clear.
                if (op == 0x0 && (a.base == FIXED || b.base == FIXED)) {
                    const int64_t top = a.base == FIXED && b.base == FIXED ? std::min(a.hi, b.hi)
                                        : a.base == FIXED                  ? a.hi
                                                                           : b.hi;
                    reg_[lo0] = fixedRange(0, top);
                } else {
                    reg_[lo0] = anyRange();
                }
            } else {
                const unsigned rd = ((h >> 4) & 8) | lo0, rm = (h >> 3) & 0xF;
                switch ((h >> 8) & 3) {
                case 0:
                    reg_[rd] = add(reg_[rd], reg_[rm]);
                    break;
                case 2:
                    reg_[rd] = reg_[rm];
                    break;
                case 3:
                    if (h & 0x80)
                        reg_[14] = fixedRange((pc + 2) | 1, (pc + 2) | 1);
                    break;
                default:
                    break;
                }
            }
            break;
        case 0x09: {  // LDR literal: a constant when it is in flash
            const uint32_t a = ((pc + 4) & ~3u) + (h & 0xFFu) * 4;
            // The load itself is counted first, whether or not its value can be used.
            access(fixedRange(a, a), false, 1);
            // The whole word must lie in flash before flash_ is indexed. Its contents are taken as
            // constant; a literal in RAM could change between runs and stays unknown.
            if (chip::inFlash(a) && a + 4 <= chip::FLASH_SIZE) {
                // The top byte is widened to unsigned before its shift, since 0x80 or more shifted
                // by 24 would not fit a signed int.
                const uint32_t v = static_cast<uint32_t>(flash_[a] | flash_[a + 1] << 8 | flash_[a + 2] << 16) |
                                   static_cast<uint32_t>(flash_[a + 3]) << 24;
                reg_[hi8] = fixedRange(v, v);
            } else {
                reg_[hi8] = anyRange();
            }
            break;
        }
        case 0x0A:
        case 0x0B: {
            const unsigned op = (h >> 9) & 7;
            const unsigned size = op == 0 || op == 4 ? 4 : op == 1 || op == 5 || op == 7 ? 2 : 1;
            // Comes before the destination is updated, as a load may overwrite its own base or
            // index register.
            access(add(reg_[lo3], reg_[lo6]), op < 3, 1);
            // Sign-extending loads (3 and 7) can give values near 0xFFFFFFFF as well as small
            // ones, so their range is given up.
            if (op >= 3)
                reg_[lo0] = (op == 3 || op == 7) ? anyRange() : loaded(size);
            break;
        }
        case 0x0C:
        case 0x0D:
        case 0x0E:
        case 0x0F:
        case 0x10:
        case 0x11: {
            const unsigned kind = h >> 11;
            const unsigned size = kind <= 0x0D ? 4 : kind <= 0x0F ? 1 : 2;
            const int64_t imm = ((h >> 6) & 31) * size;
            access(add(reg_[lo3], fixedRange(imm, imm)), !(kind & 1), 1);
            if (kind & 1)
                reg_[lo0] = loaded(size);
            break;
        }
        case 0x12:
        case 0x13:
            access(add(reg_[13], fixedRange((h & 0xFF) * 4, (h & 0xFF) * 4)), !(h & 0x800), 1);
            if (h & 0x800)
                reg_[hi8] = anyRange();
            break;
        case 0x14:
            reg_[hi8] = add(literalBase, fixedRange((h & 0xFF) * 4, (h & 0xFF) * 4));
            break;
        case 0x15:
            reg_[hi8] = add(reg_[13], fixedRange((h & 0xFF) * 4, (h & 0xFF) * 4));
            break;
        case 0x16:
        case 0x17:
            if ((h & 0xFF00) == 0xB000) {
                const int64_t imm = (h & 0x7F) * 4;
                reg_[13] = (h & 0x80) ? subtract(reg_[13], fixedRange(imm, imm)) : add(reg_[13], fixedRange(imm, imm));
            } else if ((h & 0xFF00) == 0xB200) {
                const unsigned op = (h >> 6) & 3;
                // UXTH and UXTB bound their result whatever the source was; the signed forms can
                // turn out negative.
                reg_[lo0] = op == 2 ? fixedRange(0, 0xFFFF) : op == 3 ? fixedRange(0, 0xFF) : anyRange();
            } else if ((h & 0xFE00) == 0xB400) {
                const unsigned n = static_cast<unsigned>(__builtin_popcount(h & 0x1FF));
                // PUSH lowers SP first and then covers the words from there up; POP below reads
                // from the old SP and raises it afterwards.
                reg_[13] = subtract(reg_[13], fixedRange(4 * n, 4 * n));
                words(reg_[13], n, true);
            } else if ((h & 0xFE00) == 0xBC00) {
                const unsigned n = static_cast<unsigned>(__builtin_popcount(h & 0x1FF));
                words(reg_[13], n, false);
                for (int r = 0; r < 8; ++r)
                    if (h >> r & 1)
                        reg_[r] = anyRange();
                reg_[13] = add(reg_[13], fixedRange(4 * n, 4 * n));
            } else if ((h & 0xFF00) == 0xBA00) {
                reg_[lo0] = anyRange();
            }
            break;
        case 0x18:
        case 0x19: {
            const unsigned list = h & 0xFF, n = static_cast<unsigned>(__builtin_popcount(list));
            const bool load = h & 0x800;
            words(reg_[hi8], n, !load);
            // Saved before the loaded registers are forgotten, because the base may be one of
            // them.
            const Range base = reg_[hi8];
            if (load)
                for (int r = 0; r < 8; ++r)
                    if (list >> r & 1)
                        reg_[r] = anyRange();
            // An LDM that loads its own base has no write-back, so the base stays unknown; STM
            // writes back either way.
            if (!load || !(list >> hi8 & 1))
                reg_[hi8] = add(base, fixedRange(4 * n, 4 * n));
            break;
        }
        case 0x1A:
        case 0x1B:
        case 0x1C:
            break;
        case 0x02:  // ASR
            reg_[lo0] = anyRange();
            break;
        default: {
            if (off + 2 > size)
                break;
            const uint16_t h2 = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
            off += 2;
            // BL leaves a known return address in LR, and MRS an unknown value in its register.
            // Apart from the barriers, the rest may be an MSR that writes SP, so SP is given up.
            if (isBl(h, h2))
                reg_[14] = fixedRange((pc + 4) | 1, (pc + 4) | 1);
            else if ((h & 0xFFF0) == 0xF3E0)
                reg_[(h2 >> 8) & 0xF] = anyRange();
            else if (!((h & 0xFFF0) == 0xF3B0 && (h2 & 0xFF00) == 0x8F00))
                reg_[13] = anyRange();
            break;
        }
        }
    }
}

}  // namespace

// Settles the bounds for one set of entry registers, which must be those at the block's start.
// False means the count cannot be told, and `reads` is then only partial. `bounds.complete` is not
// looked at here, so the caller has to check it as well.
bool boundedFlashReads(const ThumbBounds& bounds, const uint32_t* entry, uint32_t& reads) {
    constexpr uint32_t AIRCR = chip::SCS_BASE + 0xD0C;
    reads = bounds.fixedFlashReads;
    for (int i = 0; i < bounds.n; ++i) {
        const ThumbBound& b = bounds.bound[i];
        const int64_t base = b.base < 0 ? 0 : entry[b.base];
        const int64_t lo = base + b.lo, hi = base + b.hi;
        // An address that would wrap around 32 bits is not followed.
        if (lo < 0 || hi > WORD_MAX)
            return false;
        if (b.store) {
            // The store might write AIRCR, so the block cannot be treated as an ordinary one.
            if (lo <= AIRCR && AIRCR <= hi + 3)
                return false;
        } else if (hi < chip::FLASH_SIZE) {
            // The whole range is in flash, so each access counts. With r0 at 0x100, three loads
            // bounded by r0 + [0, 8] add 3 when flash reaches past 0x108. A range wholly above
            // flash adds none; one across its end is refused.
            reads += b.count;
        } else if (lo < chip::FLASH_SIZE) {
            return false;
        }
    }
    return true;
}

void boundThumb(const uint8_t* code, uint32_t address, uint32_t size, const uint8_t* flash, ThumbBounds& bounds) {
    // Cleared first, so earlier results in `bounds` do not mix with this block's.
    bounds = ThumbBounds{};
    Bounder(bounds, flash).run(code, address, size);
}

}  // namespace fwemu
