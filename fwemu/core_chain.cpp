// Chains of pixels: the scene's row is a long straight run of Pixel runs in
// groups, each group's results stored by one STMIA,
//     <pixel into o1> <pixel into o2> ... STMIA base!, {o1, o2, ...}  (again and again)
// with the same texture, coordinate, step and scratch registers and the same
// shift amounts in every pixel. Where nothing can happen inside (no event
// due, the stores landing in plain RAM, every texel read from flash) the
// whole chain runs here in one loop with the emulated registers in host
// locals; anything else stops it at the start of a pixel or a group, with
// the PC, cycles, count, registers and flags as the instructions one at a
// time leave them there, and the core goes on run by run.
//
// The chain table is decoded state: it is made from the code slots (the
// runs fuse made), dropped with them, and never saved.
#include <string.h>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

// The registers and amounts of a Pixel run (fuse checked its ops):
//     LSRS o, v, #a;  LSLS o, o, #b;  LSRS t, u, #c;  LSLS t, t, #d
//     ADDS o, o, t;   LDRH o, [p, o]; ADD u, du;      ADD v, dv
// false where the run's registers do not have that shape (any two of o, t,
// u and v the same, or p, du or dv one of them).
struct PixelShape {
    uint8_t o, v, t, u, p, du, dv, a, b, c, d;
    uint32_t cycles;  // straight, its load reading flash
};

bool pixelShape(const Instr* f, PixelShape& s) {
    s.o = f[0].d;
    s.v = f[0].m;
    s.a = static_cast<uint8_t>(f[0].imm);
    s.t = f[2].d;
    s.u = f[2].m;
    s.c = static_cast<uint8_t>(f[2].imm);
    s.b = static_cast<uint8_t>(f[1].imm);
    s.d = static_cast<uint8_t>(f[3].imm);
    if (f[1].d != s.o || f[1].m != s.o || f[3].d != s.t || f[3].m != s.t || f[4].d != s.o)
        return false;
    if (!((f[4].n == s.o && f[4].m == s.t) || (f[4].n == s.t && f[4].m == s.o)))
        return false;
    if (f[5].d != s.o || (f[5].n != s.o && f[5].m != s.o))
        return false;
    s.p = f[5].n == s.o ? f[5].m : f[5].n;
    if (f[6].d != s.u || f[7].d != s.v)
        return false;
    s.du = f[6].m;
    s.dv = f[7].m;
    const uint32_t written = 1u << s.o | 1u << s.t | 1u << s.u | 1u << s.v;
    if (__builtin_popcount(written) != 4 || (written >> s.p & 1) || (written >> s.du & 1) || (written >> s.dv & 1))
        return false;
    s.cycles = FLASH_WAIT_STATES;
    for (int i = 0; i < 8; ++i)
        s.cycles += f[i].cost[0];
    return true;
}

bool sameShared(const PixelShape& x, const PixelShape& y) {
    return x.v == y.v && x.t == y.t && x.u == y.u && x.p == y.p && x.du == y.du && x.dv == y.dv && x.a == y.a &&
           x.b == y.b && x.c == y.c && x.d == y.d && x.cycles == y.cycles;
}

// The loop's registers: the pixels' shared ones and amounts, their results
// (o, in the group's order) and the last ADDS's operands (x, y; y is also
// what the scratch register holds).
struct ChainLoop {
    uint32_t p, du, dv, a, b, c, d;
    uint32_t u, v, x = 0, y = 0;
    uint32_t o[8];
};

static_assert((chip::FLASH_SIZE & (chip::FLASH_SIZE - 1)) == 0, "a texel's check takes flash's size as a power of two");

// `groups` groups of `width` pixels (W when it is not 0), each group's
// results stored as words from `row` on when `store`; the groups done, and
// in `stopped` the pixels done of the group where a texel outside flash or
// at an odd address stopped it (0 when none did).
template <uint32_t W>
inline uint32_t chainGroups(const uint8_t* flash, uint8_t* row, uint32_t groups, uint32_t width, bool store,
                            ChainLoop& s, uint32_t& stopped) {
    const uint32_t w = W ? W : width;
    const uint32_t p = s.p, du = s.du, dv = s.dv, a = s.a, b = s.b, c = s.c, d = s.d;
    uint32_t u = s.u, v = s.v, x = s.x, y = s.y;
    uint32_t o[8];
    for (uint32_t j = 0; j < w; ++j)
        o[j] = s.o[j];
    uint32_t g = 0, i = 0;
    for (; g < groups; ++g) {
        for (i = 0; i < w; ++i) {
            const uint32_t xx = (v >> a) << b, yy = (u >> c) << d, at = p + xx + yy;
            if (at & ~(chip::FLASH_SIZE - 2))
                goto out;
            uint16_t texel;
            memcpy(&texel, flash + at, 2);
            o[i] = texel;
            x = xx;
            y = yy;
            u += du;
            v += dv;
        }
        if (store) {
            for (uint32_t j = 0; j < w; ++j)
                memcpy(row + 4 * j, &o[j], 4);
            row += 4 * w;
        }
    }
    i = 0;
out:
    s.u = u;
    s.v = v;
    s.x = x;
    s.y = y;
    for (uint32_t j = 0; j < w; ++j)
        s.o[j] = o[j];
    stopped = i;
    return g;
}

}  // namespace

Instr* Emulator::codeSlot(uint32_t a) {
    if (chip::inFlash(a))
        return &code_[a >> 1];
    if (chip::inRam(a))
        return &code_[RAM_SLOTS + ((a - chip::RAM_BASE) >> 1)];
    return nullptr;
}

bool Emulator::chainLive(uint32_t index) const {
    if (index >= chains_.size())
        return false;
    const uint32_t h = chains_[index].head;
    const Instr* in = chip::inFlash(h)  ? &code_[h >> 1]
                      : chip::inRam(h) ? &code_[RAM_SLOTS + ((h - chip::RAM_BASE) >> 1)]
                                       : nullptr;
    return in && in->op == Op::PixelChain && in->n == index;
}

void Emulator::chainPixels(uint32_t pc) {
    if (chaining_)
        return;
    Instr* head = codeSlot(pc);
    if (!head || head->op != Op::Pixel)
        return;
    // Not inside a chain already made (its pixels stay runs of their own).
    uint32_t index = MAX_CHAINS, same = MAX_CHAINS;
    for (uint32_t i = 0; i < chains_.size(); ++i) {
        const PixelChain& k = chains_[i];
        if (chainLive(i)) {
            if (k.head <= pc && pc < k.end)
                return;
            continue;
        }
        const Instr* h = codeSlot(k.head);
        if (k.pending && k.head == pc)
            same = i;
        else if (!(k.pending && h && h->op == Op::Pixel) && index == MAX_CHAINS)
            index = i;  // free
    }
    if (same != MAX_CHAINS)
        index = same;
    if (index == MAX_CHAINS) {
        if (chains_.size() >= MAX_CHAINS)
            return;
        index = static_cast<uint32_t>(chains_.size());
        chains_.emplace_back();
    }
    chaining_ = true;
    buildChain(pc, *head, index);
    chaining_ = false;
}

void Emulator::chainsReachLine(uint32_t line) {
    if (chaining_)
        return;
    chaining_ = true;
    for (uint32_t i = 0; i < chains_.size(); ++i) {
        if (chains_[i].limit != line)
            continue;
        Instr* head = codeSlot(chains_[i].head);
        if (chainLive(i) || (chains_[i].pending && head && head->op == Op::Pixel))
            buildChain(chains_[i].head, *head, i);
    }
    chaining_ = false;
}

// The chain from `pc` (its head a Pixel run, or this chain's head when it
// grows) into slot `index` of the table. In RAM it reads only lines that
// already hold code, as fuse does: a line that holds none ends the chain
// there (`limit`) until code is decoded in it.
void Emulator::buildChain(uint32_t pc, Instr& head, uint32_t index) {
    const uint8_t headExtra = head.op == Op::PixelChain ? chains_[index].headExtra : head.n;
    PixelChain k;
    k.head = pc;
    k.headCost = head.cost[0];
    k.headExtra = headExtra;
    const bool inFlash = chip::inFlash(pc);
    // Whether [a, a + bytes) lies in the chain's memory, in lines holding code.
    auto reachable = [&](uint32_t a, uint32_t bytes) {
        if (inFlash ? a + bytes > chip::FLASH_SIZE : !chip::inRam(a) || a + bytes > chip::RAM_END)
            return false;
        if (!inFlash)
            for (uint32_t line = a & ~(RAM_LINE - 1); line < a + bytes; line += RAM_LINE)
                if (!ramCodeLines_[(line - chip::RAM_BASE) / RAM_LINE]) {
                    k.limit = line;
                    return false;
                }
        return true;
    };
    // The Pixel run at `a` and its shape, decoded (and fused) here if needed.
    auto pixelAt = [&](uint32_t a, PixelShape& s) -> bool {
        if (!reachable(a, 2 * PIXEL_RUN))
            return false;
        Instr* f = codeSlot(a);
        if (f->op == Op::Undecoded)
            decodedAt(a, true);
        if (f->op == Op::LsrImm)
            fuse(a, *f);
        // A chain's head (this one's, or one made from a pixel further on,
        // which this chain takes over) is its first Pixel run.
        if (f->op != Op::Pixel && f->op != Op::PixelChain)
            return false;
        return pixelShape(f, s);
    };
    auto stmAt = [&](uint32_t a, uint32_t list, uint8_t& base, uint8_t& cost) -> bool {
        if (!reachable(a, 2))
            return false;
        Instr* s = codeSlot(a);
        if (s->op == Op::Undecoded)
            decodedAt(a, false);
        if (s->op != Op::Stm || s->imm != list || (list >> s->n & 1))
            return false;
        base = s->n;
        cost = s->cost[0];
        return true;
    };

    PixelShape first;
    bool made = pixelAt(pc, first);
    uint32_t a = pc, list = 0;
    uint8_t stmCost = 0;
    if (made) {
        // The first group: its width is the pixels before the first STMIA.
        PixelShape s = first;
        while (k.width < 8) {
            if (k.width && (s.o <= k.o[k.width - 1] || !sameShared(s, first)))
                break;
            k.o[k.width++] = s.o;
            list |= 1u << s.o;
            a += 2 * PIXEL_RUN;
            if (!pixelAt(a, s))
                break;
        }
        made = stmAt(a, list, k.base, stmCost);
    }
    // The base is read by every group and written by its STMIA only (the
    // registers are known only where the first group was found).
    if (made) {
        const uint32_t shared = 1u << first.v | 1u << first.t | 1u << first.u | 1u << first.p | 1u << first.du |
                                1u << first.dv | list;
        made = !(shared >> k.base & 1);
    }
    if (made) {
        k.u = first.u;
        k.v = first.v;
        k.t = first.t;
        k.p = first.p;
        k.du = first.du;
        k.dv = first.dv;
        k.a = first.a;
        k.b = first.b;
        k.c = first.c;
        k.d = first.d;
        k.pixelCycles = first.cycles;
        k.groupCycles[0] = k.groupCycles[1] = k.width * first.cycles + stmCost;
        k.groups = 1;
        a += 2;
        // In flash a group's fetches alternate (it is an odd number of
        // halfwords long): its STMIA costs as the one two groups before.
        uint8_t stmCosts[2] = {stmCost, 0};
        // The groups after it, the same pixels and STMIA; then the pixels of
        // a group its STMIA does not follow.
        for (;;) {
            uint32_t i = 0;
            PixelShape s;
            while (i < k.width && pixelAt(a + 2 * PIXEL_RUN * i, s) && s.o == k.o[i] && sameShared(s, first))
                ++i;
            uint8_t base = 0, cost = 0;
            if (i == k.width && stmAt(a + 2 * PIXEL_RUN * i, list, base, cost) && base == k.base &&
                (k.groups > 1 ? cost == stmCosts[k.groups & 1] : true)) {
                stmCosts[k.groups & 1] = cost;
                k.groupCycles[k.groups & 1] = k.width * first.cycles + cost;
                ++k.groups;
                a += 2 * PIXEL_RUN * i + 2;
                continue;
            }
            k.tail = static_cast<uint8_t>(i);
            a += 2 * PIXEL_RUN * i;
            break;
        }
        k.end = a;
    }
    if (!made) {
        // No chain (or no longer one): the head is its Pixel run again. Where
        // a line holding no code yet stopped its first group, the chain is
        // tried again once that line holds code.
        if (head.op == Op::PixelChain) {
            head.op = Op::Pixel;
            head.n = headExtra;
        }
        const uint32_t limit = k.limit;
        chains_[index] = PixelChain{};
        if (limit != UINT32_MAX) {
            chains_[index].head = pc;
            chains_[index].limit = limit;
            chains_[index].pending = true;
        }
        return;
    }
    // Chains made earlier from pixels inside this one are theirs no more.
    for (uint32_t j = 0; j < chains_.size(); ++j)
        if (j != index && chains_[j].head > pc && chains_[j].head < k.end && chainLive(j)) {
            Instr& inner = *codeSlot(chains_[j].head);
            inner.op = Op::Pixel;
            inner.n = chains_[j].headExtra;
            chains_[j] = PixelChain{};
        }
    chains_[index] = k;
    head.op = Op::PixelChain;
    head.n = static_cast<uint8_t>(index);
}

void Emulator::dropChains(uint32_t from, uint32_t to) {
    for (uint32_t i = 0; i < chains_.size(); ++i)
        if (chains_[i].head < to && from < chains_[i].end && chainLive(i)) {
            const uint32_t h = chains_[i].head;
            if (chip::inRam(h))
                ramDecoded_[(h - chip::RAM_BASE) >> 1] = 0;
            *codeSlot(h) = Instr{};
            chains_[i] = PixelChain{};
        }
}

// The chain's groups run while the cycles of a whole group (every texel
// from flash) stay short of the next event, their stores landing in RAM
// that holds no decoded code; a texel outside flash, or odd, stops the
// chain at that pixel's start. The cycles and count go up by the group's
// (or the pixel's) straight figures; the flags end as the last ADDS left
// them (the instructions after it in a pixel, and STMIA, set none).
Emulator::ChainEnd Emulator::runPixelChain(const Instr& in, uint64_t cycles, uint64_t count) {
    // Under the profile the chain runs from the profile's own entry
    // (runPixelChainProfiled), where it is charged.
    if (config_.profile)
        return ChainEnd{};
    return pixelChainUpTo(in, cycles, count, nextEvent_);
}

// Under the profile every instruction comes back to the loop's boundary
// check, so the next event is the one the profile's boundary looks at.
Emulator::ChainEnd Emulator::runPixelChainProfiled(const Instr& in, uint64_t cycles, uint64_t count) {
    return pixelChainUpTo(in, cycles, count, due_);
}

// The chain's run, every boundary inside it short of `next`.
inline __attribute__((always_inline)) Emulator::ChainEnd Emulator::pixelChainUpTo(const Instr& in, uint64_t cycles,
                                                                                 uint64_t count, uint64_t next) {
    ChainEnd e;
    const PixelChain& k = chains_[in.n];
    // As before the head: its first instruction's cost (run straight or
    // after a branch) is charged already.
    uint64_t cyc = cycles - k.headCost;
    if (cyc + k.groupCycles[0] >= next)
        return e;

    // The groups whose stores land in plain RAM.
    const uint32_t width = k.width, groupBytes = 4 * width;
    uint32_t dst = r_[k.base];
    uint32_t groups = 0;
    if (!(dst & 3) && dst - chip::RAM_BASE < chip::RAM_SIZE) {
        const uint32_t offset = dst - chip::RAM_BASE;
        groups = std::min(k.groups, (chip::RAM_SIZE - offset) / groupBytes);
        const uint32_t bytes = groups * groupBytes;
        for (uint32_t line = offset / RAM_LINE; line <= (offset + bytes - 1) / RAM_LINE && groups; ++line) {
            if (!ramCodeLines_[line])
                continue;
            const uint32_t lo = std::max(offset, line * RAM_LINE), hi = std::min(offset + bytes, (line + 1) * RAM_LINE);
            for (uint32_t h = lo >> 1; h < (hi + 1) >> 1; ++h)
                if (ramDecoded_[h]) {
                    groups = std::min(groups, (2 * h - offset) / groupBytes);
                    break;
                }
        }
    }
    if (!groups)
        return e;

    // The groups no event falls inside (it is checked at each boundary,
    // and an STMIA is abandoned for one in its accesses: a group runs only
    // if the next event is due after its end).
    uint32_t fit = 0;
    for (uint64_t at = cyc; fit < groups && at + k.groupCycles[fit & 1] < next; ++fit)
        at += k.groupCycles[fit & 1];
    if (!fit)
        return e;

    ChainLoop loop;
    loop.p = r_[k.p];
    loop.du = r_[k.du];
    loop.dv = r_[k.dv];
    loop.a = k.a;
    loop.b = k.b;
    loop.c = k.c;
    loop.d = k.d;
    loop.u = r_[k.u];
    loop.v = r_[k.v];
    for (uint32_t j = 0; j < width; ++j)
        loop.o[j] = r_[k.o[j]];
    uint8_t* const row = ram_ + (dst - chip::RAM_BASE);
    uint32_t i = 0;
    uint32_t done;
    switch (width) {
    case 1: done = chainGroups<1>(flash_, row, fit, width, true, loop, i); break;
    case 2: done = chainGroups<2>(flash_, row, fit, width, true, loop, i); break;
    case 3: done = chainGroups<3>(flash_, row, fit, width, true, loop, i); break;
    case 4: done = chainGroups<4>(flash_, row, fit, width, true, loop, i); break;
    default: done = chainGroups<0>(flash_, row, fit, width, true, loop, i); break;
    }
    cyc += (done / 2) * (uint64_t{k.groupCycles[0]} + k.groupCycles[1]) + (done & 1) * k.groupCycles[0];
    if (done == k.groups && k.tail && cyc + k.tail * k.pixelCycles < next)
        if (chainGroups<0>(flash_, nullptr, 1, k.tail, false, loop, i))  // the pixels after the last group
            i = k.tail;
    // Where it stopped: `i` pixels into the group (or the pixels after the
    // last one) after `done` groups.
    cyc += i * k.pixelCycles;
    const uint64_t cnt = count - 1 + done * (PIXEL_RUN * width + 1) + PIXEL_RUN * i;
    const uint32_t pc = k.head + done * (2 * PIXEL_RUN * width + 2) + 2 * PIXEL_RUN * i;
    if (pc == k.head)
        return e;
    for (uint32_t j = 0; j < width; ++j)
        r_[k.o[j]] = loop.o[j];
    r_[k.t] = loop.y;
    r_[k.u] = loop.u;
    r_[k.v] = loop.v;
    r_[k.base] = dst + done * groupBytes;
    // At least one ADDS ran: the flags are its.
    const uint32_t x = loop.x, y = loop.y;
    const uint64_t sum = uint64_t{x} + y;
    const uint32_t res = static_cast<uint32_t>(sum);
    e.nz = res;
    e.c = static_cast<uint32_t>(sum >> 32);
    e.v = (x ^ res) & (y ^ res);
    e.pc = pc;
    e.cycles = cyc;
    e.count = cnt;
    return e;
}

}  // namespace fwemu
