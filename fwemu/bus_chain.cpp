// Chains of LCD bus writes: the Strobe runs (core.cpp, fuse) that follow one
// another as the firmware's unrolled row writes lay them out, kept in a side
// table the core looks up at the chain's first run. Here they are made,
// grown and dropped; core.cpp (op_BusChain) runs them.
//
// A chain links only runs already made (or made here, by fuse, from a store
// decoded ahead of its run), and runs are made only in lines already marked
// as code, so making a chain marks no line. Its words' decodings are copied
// into the table: whatever drops the decoding of one of its halfwords (a
// store into the code, a breakpoint, a debugger's write) drops the chain,
// whose first slot is then decoded again when it runs.
#include <string.h>

#include <algorithm>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

constexpr uint32_t NONE = UINT32_MAX;

// An instruction that may stand between two words of a chain, or in a
// word's free slot: it writes registers only.
bool between(const Instr& g) {
    if (g.size != 2)
        return false;
    switch (g.op) {
    case Op::LslImm: case Op::LsrImm: case Op::MovImm: case Op::AddImm: case Op::SubImm: case Op::Ldm:
        return true;
    default:
        return false;
    }
}

// The registers such an instruction writes (an LDM's base too: it writes
// back, which the chain requires).
uint32_t written(const Instr& g) { return g.op == Op::Ldm ? g.imm | 1u << g.n : 1u << g.d; }

bool sameMemory(uint32_t a, uint32_t b) {
    return chip::inFlash(a) ? chip::inFlash(b) : chip::inRam(a) && chip::inRam(b);
}

}  // namespace

bool Emulator::busWriteAt(uint32_t a) {
    const Instr* in = codeSlot(a);
    return in && (in->op == Op::Strobe || in->op == Op::BusChain);
}

// The first run of the word that follows a word ending at `after` (NONE:
// none does).
// A store decoded ahead of its run (by a run tried from the instruction
// before it) is made a run here, as its own decoding would have made it.
uint32_t Emulator::nextBusWord(uint32_t after) {
    auto runAt = [&](uint32_t a) {
        Instr* in = codeSlot(a);
        if (in && in->op == Op::StrImm)
            fuse(a, *in);
        return busWriteAt(a);
    };
    if (runAt(after))
        return after;
    const Instr* g = codeSlot(after);
    if (g && between(*g) && sameMemory(after, after + 2) && runAt(after + 2))
        return after + 2;
    return NONE;
}

uint32_t Emulator::previousBusWord(uint32_t head) {
    if (head >= 8 && sameMemory(head - 8, head) && busWriteAt(head - 8))
        return head - 8;
    const Instr* g = head >= 10 && sameMemory(head - 10, head) ? codeSlot(head - 2) : nullptr;
    return g && between(*g) && busWriteAt(head - 10) ? head - 10 : NONE;
}

Emulator::BusChain* Emulator::busChainHolding(uint32_t a) {
    auto c = std::upper_bound(busChains_.begin(), busChains_.end(), a,
                              [](uint32_t x, const BusChain& b) { return x < b.start; });
    if (c == busChains_.begin())
        return nullptr;
    --c;
    return a < c->end ? &*c : nullptr;
}

// The chain goes from the table; its first slot stays the run it also is
// (`keepHead`) or is dropped with it.
std::vector<Emulator::BusChain>::iterator Emulator::eraseBusChain(std::vector<BusChain>::iterator c, bool keepHead) {
    if (Instr* h = codeSlot(c->start); h && h->op == Op::BusChain) {
        if (keepHead) {
            h->op = Op::Strobe;
        } else {
            if (chip::inRam(c->start))
                ramDecoded_[(c->start - chip::RAM_BASE) >> 1] = 0;
            *h = Instr{};
        }
    }
    return busChains_.erase(c);
}

// A run was made at `pc`: the chain its word belongs in grows from its last
// word over the runs made so far (or is made from the sequence's first
// word, where no chain holds the words before it yet). Code in RAM is
// decoded line by line as it first runs, so a row's chain grows a few words
// at a time: grown, not made again whole each time, it costs once what its
// words cost.
void Emulator::linkBusChain(uint32_t pc) {
    uint32_t first = pc;
    for (uint32_t steps = 0; steps < BusChain::MAX_WORDS; ++steps) {
        const uint32_t p = previousBusWord(first);
        if (p == NONE)
            break;
        if (const BusChain* c = busChainHolding(p)) {
            if (c->words.size() < BusChain::MAX_WORDS)
                first = c->start;
            break;
        }
        first = p;
    }
    // A sequence longer than a chain, or whose words change registers,
    // goes on in chains of its own.
    for (int more = 0; first != NONE && more < 4; ++more)
        first = buildBusChain(first);
}

// The chain from the run at `first` over the runs that follow it; the
// address of the first run after it where the sequence goes on but the
// chain could not (too long, other registers), else NONE.
uint32_t Emulator::buildBusChain(uint32_t first) {
    if (!busWriteAt(first))
        return NONE;
    // A chain made from here before grows from its last word: its words
    // are runs whose decodings have not been dropped since (a drop drops
    // the chain), so walking them again would give them back as they are.
    // It leaves the table until it is put back below.
    BusChain ch;
    bool grown = false;
    auto old = std::lower_bound(busChains_.begin(), busChains_.end(), first,
                                [](const BusChain& b, uint32_t a) { return b.start < a; });
    if (old != busChains_.end() && old->start == first) {
        if (old->words.size() < BusChain::MAX_WORDS) {
            ch = std::move(*old);
            grown = true;
        }
        eraseBusChain(old, true);
    }
    const Instr* h = codeSlot(first);
    ch.start = first;
    ch.dataBase = h[0].n;
    ch.dataOffset = h[0].imm;
    ch.fellValue = h[1].d;
    ch.fellBase = h[1].n;
    ch.fellOffset = h[1].imm;
    ch.roseValue = h[3].d;
    ch.roseBase = h[3].n;
    ch.roseOffset = h[3].imm;
    const uint32_t fixed =
        1u << ch.dataBase | 1u << ch.fellBase | 1u << ch.fellValue | 1u << ch.roseBase | 1u << ch.roseValue;
    uint32_t writes = 0;  // the registers the gaps and slots so far write
    // Whether `g` may run inside the chain: it writes none of the stores'
    // registers, and its LDM (if any) loads from the chain's one base.
    auto admit = [&](const Instr& g) {
        const uint32_t w = written(g);
        if (w & fixed)
            return false;
        if (g.op == Op::Ldm) {
            if (g.imm >> g.n & 1)
                return false;  // no write-back: the base would be loaded
            if (ch.loadBase == BusChain::NO_REGISTER) {
                if (writes >> g.n & 1)
                    return false;  // its base is not what it is at the chain's start
                ch.loadBase = g.n;
            } else if (g.n != ch.loadBase) {
                return false;
            }
        } else if (ch.loadBase != BusChain::NO_REGISTER && (w >> ch.loadBase & 1)) {
            return false;
        }
        writes |= w;
        return true;
    };
    uint64_t c = 1;  // the cycles run, from the first store's
    uint32_t count = 0, at = first, next = NONE;
    if (grown) {
        // On from the last word as the walk over its words left things.
        for (const BusChain::Word& w : ch.words)
            writes |= (w.gap.op == Op::Undecoded ? 0 : written(w.gap)) | written(w.slot);
        c = ch.words.back().end;
        count = ch.words.back().instructions;
        at = nextBusWord(ch.end);
    }
    while (at != NONE) {
        const Instr* w = codeSlot(at);
        BusChain::Word word;
        Board::ChainWord t{};
        const uint8_t loadBase = ch.loadBase;
        const uint32_t writesBefore = writes, loadBytes = ch.loadBytes;
        bool ok = true;
        if (at != first) {
            ok = w[0].n == ch.dataBase && w[0].imm == ch.dataOffset && w[1].d == ch.fellValue &&
                 w[1].n == ch.fellBase && w[1].imm == ch.fellOffset && w[3].d == ch.roseValue &&
                 w[3].n == ch.roseBase && w[3].imm == ch.roseOffset;
            if (ok && at != ch.end) {
                word.gap = w[-1];
                ok = admit(word.gap);
                if (ok && word.gap.op == Op::Ldm)
                    ch.loadBytes += 4u * word.gap.m;
            }
        }
        word.slot = w[2];
        ok = ok && admit(word.slot);
        if (ok && word.slot.op == Op::Ldm)
            ch.loadBytes += 4u * word.slot.m;
        if (!ok && at == first)
            return NONE;
        if (!ok) {
            // This word starts a chain of its own.
            ch.loadBase = loadBase;
            ch.loadBytes = loadBytes;
            writes = writesBefore;
            next = at;
            break;
        }
        uint64_t cycles = c;
        if (at != first) {
            cycles += (word.gap.op == Op::Undecoded ? 0 : word.gap.cost[0]) + w[0].cost[0] - 1;
            t.data = static_cast<uint32_t>(cycles - 1);
        }
        cycles += w[1].cost[0] - 1;
        t.fell = static_cast<uint32_t>(cycles - 1);
        cycles += w[2].cost[0];
        word.lastBoundary = static_cast<uint32_t>(cycles);
        cycles += w[3].cost[0] - 1;
        t.rose = static_cast<uint32_t>(cycles - 1);
        word.end = static_cast<uint32_t>(cycles);
        c = cycles;
        count += at == first ? 4 : word.gap.op == Op::Undecoded ? 4 : 5;
        word.instructions = count;
        word.data = w[0].d;
        word.next = at + 8;
        ch.within.low = std::min(ch.within.low, t.rose - t.fell);
        ch.within.setup = std::min(ch.within.setup, t.fell - t.data);
        if (!ch.times.empty()) {
            ch.within.high = std::min(ch.within.high, t.fell - ch.times.back().rose);
            ch.within.period = std::min(ch.within.period, t.fell - ch.times.back().fell);
        }
        ch.words.push_back(word);
        ch.times.push_back(t);
        ch.end = at + 8;
        const uint32_t after = nextBusWord(ch.end);
        if (after == NONE)
            break;
        if (ch.words.size() == BusChain::MAX_WORDS) {
            next = after;
            break;
        }
        at = after;
    }
    // The chains this one now holds go (their first runs stay runs); a
    // chain of one word is the run alone.
    auto from = std::lower_bound(busChains_.begin(), busChains_.end(), first,
                                 [](const BusChain& b, uint32_t a) { return b.start < a; });
    while (from != busChains_.end() && from->start < ch.end)
        from = eraseBusChain(from, true);
    if (ch.words.size() >= 2) {
        codeSlot(first)->op = Op::BusChain;
        busChains_.insert(from, std::move(ch));
    }
    // Where the sequence goes on in a chain already made, that one stays.
    return next != NONE && codeSlot(next)->op == Op::Strobe ? next : NONE;
}

// The registers of a chain's first `n` words, in the instructions' order:
// each word's instruction before it, the value its data store takes into
// `values`, its free slot's instruction. The flags (in the core loop's form,
// see core.cpp) end as the last instruction that sets them leaves them. Out
// of the core loop, so that its few values stay in registers.
Emulator::ChainFlags Emulator::chainRegisters(const BusChain& ch, uint32_t n, uint32_t* values, ChainFlags flags) {
    uint32_t* const r = r_;
    const uint8_t* const ram = ram_;
    uint64_t nz = flags.nz;
    uint32_t c = flags.c, v = flags.v;
    auto add = [&](const Instr& s, uint32_t y, uint32_t carry) {
        const uint32_t x = r[s.n];
        const uint64_t u = uint64_t{x} + y + carry;
        const uint32_t res = static_cast<uint32_t>(u);
        c = static_cast<uint32_t>(u >> 32);
        v = (x ^ res) & (y ^ res);
        nz = res;
        r[s.d] = res;
    };
    auto step = [&](const Instr& s) {
        switch (s.op) {
        case Op::LslImm: {
            const uint32_t a = r[s.m];
            c = (a >> (32 - s.imm)) & 1;
            nz = r[s.d] = a << s.imm;
            break;
        }
        case Op::LsrImm: {
            const uint32_t a = r[s.m];
            c = (a >> (s.imm - 1)) & 1;
            nz = r[s.d] = a >> s.imm;
            break;
        }
        case Op::MovImm:
            nz = r[s.d] = s.imm;
            break;
        case Op::AddImm:
            add(s, s.imm, 0);
            break;
        case Op::SubImm:
            add(s, ~s.imm, 1);
            break;
        case Op::Ldm: {
            // From RAM (the chain's whole range was checked) with write-back.
            const uint32_t base = r[s.n];
            const uint8_t* at = ram + (base - chip::RAM_BASE);
            for (uint32_t list = s.imm; list; list &= list - 1, at += 4) {
                uint32_t word;
                memcpy(&word, at, 4);
                r[__builtin_ctz(list)] = word;
            }
            r[s.n] = base + 4u * s.m;
            break;
        }
        default:  // no instruction there
            break;
        }
    };
    const BusChain::Word* w = ch.words.data();
    for (uint32_t k = 0; k < n; ++k, ++w) {
        // The row's words shift their data in most slots: that first.
        if (w->gap.op == Op::LslImm) {
            const uint32_t a = r[w->gap.m];
            c = (a >> (32 - w->gap.imm)) & 1;
            nz = r[w->gap.d] = a << w->gap.imm;
        } else if (w->gap.op != Op::Undecoded) {
            step(w->gap);
        }
        values[k] = r[w->data];
        if (w->slot.op == Op::LslImm) {
            const uint32_t a = r[w->slot.m];
            c = (a >> (32 - w->slot.imm)) & 1;
            nz = r[w->slot.d] = a << w->slot.imm;
        } else {
            step(w->slot);
        }
    }
    return {nz, c, v};
}

// The chain at `pc` under the profile, as op_BusChain (core.cpp) runs it
// in plain runs, with the profile's next event: its cycles and count are
// the loop's after the head's cost; `pc` 0 where it runs no word (the head
// then runs as itself). Out of the loop: it runs once a chain.
Emulator::ChainEnd Emulator::runBusChainProfiled(uint32_t pc, uint64_t cycles, uint64_t count, uint64_t nz, uint32_t c,
                                                 uint32_t v) {
    ChainEnd e;
    const BusChain* const ch = busChainAt(pc);
    if (!ch)
        return e;
    uint32_t* const r = r_;
    const uint64_t start = cycles - 2;  // the first store's cycle
    uint32_t n = static_cast<uint32_t>(ch->words.size());
    if (start + ch->words[n - 1].lastBoundary >= due_) {
        const auto fits = std::partition_point(ch->words.begin(), ch->words.begin() + n, [&](const BusChain::Word& w) {
            return start + w.lastBoundary < due_;
        });
        n = static_cast<uint32_t>(fits - ch->words.begin());
        if (n < 2)
            return e;
    }
    if (ch->loadBase != BusChain::NO_REGISTER) {
        const uint32_t base = r[ch->loadBase];
        if (base - chip::RAM_BASE > chip::RAM_SIZE - ch->loadBytes || (base & 3))
            return e;
    }
    if (!chip_.gpio.chainFits(r[ch->dataBase] + ch->dataOffset - chip::GPIO_BASE,
                              r[ch->fellBase] + ch->fellOffset - chip::GPIO_BASE,
                              r[ch->roseBase] + ch->roseOffset - chip::GPIO_BASE, r[ch->fellValue], r[ch->roseValue],
                              ch->times[0], ch->within, start))
        return e;
    uint32_t values[BusChain::MAX_WORDS];
    const ChainFlags flags = chainRegisters(*ch, n, values, {nz, c, v});
    chip_.gpio.chainWrite(values, n, r[ch->fellValue], r[ch->roseValue], ch->times.data(), start);
    const BusChain::Word& last = ch->words[n - 1];
    chip_.instructionAddress = last.next - 2;
    e.pc = last.next;
    e.cycles = start + last.end;
    e.count = count + last.instructions - 1;
    e.nz = flags.nz;
    e.c = flags.c;
    e.v = flags.v;
    return e;
}

void Emulator::dropBusChains(uint32_t from, uint32_t to) {
    auto c = std::upper_bound(busChains_.begin(), busChains_.end(), from,
                              [](uint32_t x, const BusChain& b) { return x < b.start; });
    if (c != busChains_.begin() && (c - 1)->end > from)
        --c;
    while (c != busChains_.end() && c->start < to)
        c = eraseBusChain(c, false);
}

void Emulator::forgetBusChains(bool inFlashToo) {
    busChains_.erase(std::remove_if(busChains_.begin(), busChains_.end(),
                                    [&](const BusChain& c) { return inFlashToo || !chip::inFlash(c.start); }),
                     busChains_.end());
}

}  // namespace fwemu
