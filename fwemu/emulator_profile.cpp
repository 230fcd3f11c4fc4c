// The profile path: at each instruction boundary while a profile is kept,
// the instruction before is charged to its address and to the call path it
// ran in, the change of flow it made moves the call stack, and the
// instruction about to run is noted. Nothing of this runs without a profile:
// the loop then meets no boundary for it.
#include <algorithm>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

constexpr uint32_t NO_RETURN = UINT32_MAX;
// Bounds that keep a runaway firmware (a recursion without end, calls that
// never return) from taking all memory: deeper calls are followed as jumps,
// call paths past the last node are charged to their parent's node, spans
// past the last are dropped until they are taken.
constexpr size_t MAX_DEPTH = 4096;
constexpr size_t MAX_NODES = size_t{1} << 20;
constexpr size_t MAX_SPANS = size_t{1} << 22;

// What each instruction of a fused run does that its slot's cost does not
// say, as the profile charges it: nothing more, a load that reads flash or
// RAM (from flash: the flash wait and one flash read; a bit of the run's
// variant says which), or a store to the GPIO block (its shorter access;
// a bit of the variant says whether it made a bus write).
enum RunRole : uint8_t { PLAIN, TEXEL, BUS_STORE };
struct RunShape {
    uint8_t role[LONGEST_FUSED];
};
// Op::Pixel and Op::Strobe (core.cpp, fuse).
constexpr RunShape PIXEL_SHAPE = {{PLAIN, PLAIN, PLAIN, PLAIN, PLAIN, TEXEL, PLAIN, PLAIN}};
constexpr RunShape STROBE_SHAPE = {{BUS_STORE, BUS_STORE, PLAIN, BUS_STORE}};
const RunShape& shapeOf(Op op) { return op == Op::Pixel ? PIXEL_SHAPE : STROBE_SHAPE; }
// The fused ops the profile can charge as one (each with a shape here and
// an entry after the core's run_whole); any other goes one instruction at a
// time under the profile.
bool chargedAsOne(Op op) { return op == Op::Pixel || op == Op::Strobe; }
// A variant's data bits: one for each instruction of the shape that is not
// PLAIN, in order (Emulator::RUN_VIA_BRANCH above them).

}  // namespace

uint32_t Emulator::slotAddress(size_t slot) {
    return slot < chip::FLASH_SIZE / 2 ? static_cast<uint32_t>(slot * 2)
                                       : chip::RAM_BASE + static_cast<uint32_t>((slot - chip::FLASH_SIZE / 2) * 2);
}

size_t Emulator::slotOf(uint32_t address) {
    if (chip::inFlash(address))
        return address >> 1;
    if (chip::inRam(address))
        return chip::FLASH_SIZE / 2 + ((address - chip::RAM_BASE) >> 1);
    return SIZE_MAX;
}

void Emulator::setProfiling(bool on) {
    if (!config_.profile)
        return;
    profileCharge();  // what ran before counts as it counted then
    profileFlush();
    profileOn_ = on;
    nextSample_ = 0;
    sampledBus_ = chip_.gpio.panel().writes();
}

void Emulator::takeSpans(std::vector<Profile::Span>& spans, std::vector<Profile::Sample>& samples) {
    spans.clear();
    samples.clear();
    spans.swap(profile_.spans);
    samples.swap(profile_.samples);
}

std::vector<Profile::Span> Emulator::openSpans() const {
    std::vector<Profile::Span> out;
    for (const Frame& f : frames_)
        out.push_back({f.node, std::max(f.start, passStartCycles_), cycles_});
    return out;
}

// The function holding `pc`: one of the image's, or outside them all.
uint32_t Emulator::functionAt(uint32_t pc) {
    if (pc >= fnLo_ && pc < fnHi_)
        return fnIndex_;
    const auto& fns = image_.functions();
    auto it = std::upper_bound(fns.begin(), fns.end(), pc, [](uint32_t a, const Symbol& s) { return a < s.address; });
    if (it != fns.begin() && pc < std::prev(it)->address + std::prev(it)->size) {
        fnIndex_ = static_cast<uint32_t>(std::prev(it) - fns.begin());
        fnLo_ = std::prev(it)->address;
        fnHi_ = fnLo_ + std::prev(it)->size;
    } else {
        fnIndex_ = profile_.outside();
        fnLo_ = it == fns.begin() ? 0 : std::prev(it)->address + std::prev(it)->size;
        fnHi_ = it == fns.end() ? UINT32_MAX : it->address;
    }
    return fnIndex_;
}

uint32_t Emulator::childOf(uint32_t parent, uint32_t function, uint32_t site) {
    // Sites are halfword addresses of flash or RAM (or 0): 18 bits of slot.
    const size_t s = slotOf(site);
    const uint64_t key = uint64_t{parent} << 40 | uint64_t{function & 0x3FFFFF} << 18 |
                         (s == SIZE_MAX ? 0 : s & 0x3FFFF);
    auto [it, fresh] = children_.try_emplace(key, 0);
    if (fresh) {
        if (profile_.nodes.size() >= MAX_NODES) {
            children_.erase(it);
            return parent;
        }
        it->second = static_cast<uint32_t>(profile_.nodes.size());
        Profile::Node n;
        n.parent = parent;
        n.function = function;
        n.site = site;
        profile_.nodes.push_back(n);
    }
    return it->second;
}

void Emulator::pushFrame(uint32_t function, uint32_t returnTo, uint32_t site, bool tail, bool exception) {
    const uint32_t parent = frames_.empty() ? 0 : frames_.back().node;
    const uint32_t node = childOf(parent, function, site);
    profileFlush();  // what ran counts to the frame that was on top
    if (profileOn_)
        ++profile_.nodes[node].calls;
    frames_.push_back({node, function, returnTo, cycles_, tail, exception});
}

// Pops every frame from index `keep` up, each a span while the costs count.
void Emulator::popFrames(size_t keep) {
    if (frames_.size() > keep)
        profileFlush();
    while (frames_.size() > keep) {
        const Frame& f = frames_.back();
        if (profileOn_ && profile_.spans.size() < MAX_SPANS)
            profile_.spans.push_back({f.node, std::max(f.start, passStartCycles_), cycles_});
        frames_.pop_back();
    }
}

// A change of flow that is neither a call nor a return, into `pc`: within
// the function nothing moves; into a function of the tail calls that left
// the frame's caller, back to it; elsewhere a tail call.
void Emulator::followTo(uint32_t pc) {
    const uint32_t fn = functionAt(pc);
    if (frames_.empty()) {
        pushFrame(fn, NO_RETURN, 0, false, false);
        return;
    }
    if (frames_.back().function == fn)
        return;
    for (size_t i = frames_.size() - 1; i > 0 && frames_[i].tail; --i) {
        if (frames_[i - 1].function == fn) {
            popFrames(i);
            return;
        }
    }
    if (frames_.size() >= MAX_DEPTH) {
        frames_.back().function = fn;  // followed, uncounted, in the frame it came from
        return;
    }
    pushFrame(fn, frames_.back().returnTo, flowPc_, true, false);
}

void Emulator::profileReset() {
    if (!frames_.empty())
        profileCharge();  // the instruction that asked for the reset
    popFrames(0);
    flow_ = Flow::Straight;
    excReturned_ = false;
    lastSlot_ = SIZE_MAX;
    pushFrame(functionAt(r_[15]), NO_RETURN, 0, false, false);
}

// Charges what ran since the last charge (the instruction noted, and any
// exception entry or sleep after it) to its address and the frame on top.
// The loop has just stored cycles_ and instructions_ apart; GCC's
// straight-line vectorizer would read them back in one wide load, which the
// stores cannot feed and which stalls on every instruction.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-slp-vectorize")))
#endif
void Emulator::profileCharge() {
    charge();
}

// profileCharge's body, inlined into profileStep (this file only).
inline __attribute__((always_inline)) void Emulator::charge() {
    if (__builtin_expect(run_.on, 0) && !finishWholeRun())
        finishRun(true);
    const uint64_t bus = profilePanel_->writes();
    const uint64_t cycles = cycles_ - chargedCycles_, count = instructions_ - chargedInstructions_,
                   flash = pendingFlash_, writes = bus - chargedBus_;
    chargedCycles_ = cycles_;
    chargedInstructions_ = instructions_;
    chargedBus_ = bus;
    chargedFlash_ += flash;
    pendingFlash_ = 0;
    const size_t slot = lastSlot_;
    lastSlot_ = SIZE_MAX;
    if (!profileOn_ || frames_.empty())
        return;
    if (slot != SIZE_MAX) {
        Profile::Costs& c = profile_.byAddress[slot];
        c[Profile::CYCLES] += cycles;
        c[Profile::INSTRUCTIONS] += count;
        c[Profile::FLASH_READS] += flash;
        c[Profile::BUS_WRITES] += writes;
    }
    if (cycles_ >= nextSample_)
        profileSample(bus);
}

// A sample of the bus writes every SAMPLE_CYCLES; out of line, so that the
// charge at every instruction keeps few registers.
void Emulator::profileSample(uint64_t bus) {
    profile_.samples.push_back({cycles_, bus - sampledBus_});
    sampledBus_ = bus;
    nextSample_ = cycles_ + Profile::SAMPLE_CYCLES;
    if (profile_.samples.size() > MAX_SPANS)
        profile_.samples.clear();
}

// Brings the frame on top and the total up to date with what was charged
// since the last flush. Whether charges count (the costs on, a frame on the
// stack) and which frame is on top change only after a flush, so the
// difference of the charged counts is exactly the sum of the charges that
// the frame and the total would have taken one at a time.
void Emulator::profileFlush() {
    if (run_.on)
        finishRun(false);
    const Profile::Costs now{chargedCycles_, chargedInstructions_, chargedFlash_, chargedBus_};
    if (profileOn_ && !frames_.empty()) {
        Profile::Costs& self = profile_.nodes[frames_.back().node].self;
        for (size_t i = 0; i < now.size(); ++i) {
            self[i] += now[i] - flushed_[i];
            profile_.total[i] += now[i] - flushed_[i];
        }
    }
    flushed_ = now;
}

// The instruction noted has run and the core is at `pc`: the stack follows
// the change of flow it made.
void Emulator::profileArrive(uint32_t pc) {
    const Flow flow = flow_;
    // The common case first: straight on within the function of the frame
    // on top, where nothing moves.
    if (flow == Flow::Straight && pc >= fnLo_ && pc < fnHi_ && !frames_.empty() && frames_.back().function == fnIndex_)
        return;
    flow_ = Flow::Straight;
    switch (flow) {
    case Flow::Call:
        if (frames_.size() < MAX_DEPTH) {
            pushFrame(functionAt(pc), flowPc_ + flowSize_, flowPc_, false, false);
            return;
        }
        break;
    case Flow::ExceptionEntry:
        pushFrame(functionAt(pc), NO_RETURN, 0, false, false);
        return;
    case Flow::Jump: {
        if (excReturned_) {
            excReturned_ = false;
            for (size_t i = frames_.size(); i-- > 1;) {
                if (frames_[i].exception) {
                    popFrames(i);
                    break;
                }
            }
            break;
        }
        // A return: to the latest frame (within the exception, if any) that
        // returns here, and with it the frames whose tail calls it made.
        for (size_t i = frames_.size(); i-- > 1 && !frames_[i].exception;) {
            if (frames_[i].returnTo == pc) {
                while (i > 1 && frames_[i].tail)
                    --i;
                popFrames(i);
                break;
            }
        }
        break;
    }
    case Flow::Branch:
        if (const size_t s = slotOf(flowPc_); s != SIZE_MAX)
            ++(pc == flowPc_ + 2 ? profile_.notTaken : profile_.taken)[s];
        break;
    case Flow::Straight:
        break;
    }
    followTo(pc);
}

// Notes the instruction at `pc`, about to run: its address, the change of
// flow it can make and its data reads from flash.
void Emulator::profileRecord(uint32_t pc) {
    record(pc);
}

// profileRecord's body, inlined into profileStep (this file only).
inline __attribute__((always_inline)) void Emulator::record(uint32_t pc) {
    size_t slot, codeSlot;
    if (pc < chip::FLASH_SIZE) {
        slot = codeSlot = pc >> 1;
    } else if (pc - chip::RAM_BASE < chip::RAM_SIZE) {
        slot = chip::FLASH_SIZE / 2 + ((pc - chip::RAM_BASE) >> 1);
        codeSlot = RAM_SLOTS + ((pc - chip::RAM_BASE) >> 1);
    } else {
        return;
    }
    const Instr& in = code_[codeSlot].op == Op::Undecoded ? decodedAt(pc) : code_[codeSlot];
    const Op op = in.op == Op::Hook || isFused(in.op) ? in.real : in.op;
    lastSlot_ = slot;
    ++profile_.runs[slot];
    flowPc_ = pc;
    flowSize_ = in.size;
    // The change of flow it can make, and the address and words of what it
    // reads (as dataAccess gives them), for its reads from flash.
    Flow flow = Flow::Straight;
    uint32_t read = UINT32_MAX, words = 1;
    switch (op) {
    case Op::Bl:
    case Op::Blx:
        flow = Flow::Call;
        break;
    case Op::Bx:
        flow = Flow::Jump;
        break;
    case Op::MovHi:
    case Op::AddHi:
        flow = in.d == 15 ? Flow::Jump : Flow::Straight;
        break;
    case Op::Bcond:
        flow = Flow::Branch;
        break;
    case Op::LdrLit:
        read = in.imm;
        break;
    case Op::LdrReg:
    case Op::LdrhReg:
    case Op::LdrshReg:
    case Op::LdrbReg:
    case Op::LdrsbReg:
        read = r_[in.n] + r_[in.m];
        break;
    case Op::LdrImm:
    case Op::LdrhImm:
    case Op::LdrbImm:
        read = r_[in.n] + in.imm;
        break;
    case Op::Pop:
        flow = (in.imm & 0x8000) ? Flow::Jump : Flow::Straight;
        read = r_[13];
        words = static_cast<uint32_t>(__builtin_popcount(in.imm));
        break;
    case Op::Ldm:
        read = r_[in.n];
        words = static_cast<uint32_t>(__builtin_popcount(in.imm));
        break;
    default:
        break;
    }
    flow_ = flow;
    if (profileOn_ && read < chip::FLASH_SIZE)
        pendingFlash_ = std::max<uint32_t>(1, words);
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-slp-vectorize")))
#endif
bool Emulator::profileStep(uint32_t pc) {
    charge();
    if (hookStops(pc))
        return true;
    // Straight on within the top frame's function (profileArrive's common
    // case) moves nothing.
    if (!(flow_ == Flow::Straight && pc >= fnLo_ && pc < fnHi_ && !frames_.empty() &&
          frames_.back().function == fnIndex_))
        profileArrive(pc);
    record(pc);
    return false;
}

// The run's site at `pc`, its costs taken again if the code was decoded
// anew since (what was counted with the old costs spread first).
inline __attribute__((always_inline)) Emulator::RunSite& Emulator::runSite(uint32_t pc, const Instr& head) {
    const uint32_t index = runSiteOf_[slotOf(pc)];
    if (__builtin_expect(index != 0, 1)) {
        RunSite& site = runSites_[index - 1];
        if (__builtin_expect(site.generation == codeGeneration_, 1))
            return site;
    }
    return newRunSite(pc, head);
}

Emulator::RunSite& Emulator::newRunSite(uint32_t pc, const Instr& head) {
    uint32_t& index = runSiteOf_[slotOf(pc)];
    if (!index) {
        runSites_.emplace_back();
        index = static_cast<uint32_t>(runSites_.size());
    }
    RunSite& site = runSites_[index - 1];
    {
        spreadSite(site);
        const Instr* const code = chip::inFlash(pc) ? code_ + (pc >> 1) : code_ + RAM_SLOTS + ((pc - chip::RAM_BASE) >> 1);
        site.pc = pc;
        site.op = head.op;
        site.length = static_cast<uint8_t>(fusedLength(head.op));
        site.headCost[0] = head.cost[0];
        site.headCost[1] = head.cost[1];
        site.rest = 0;
        for (uint32_t i = 1; i < site.length; ++i)
            site.rest += site.cost[i] = code[i].cost[0];
        site.generation = codeGeneration_;
    }
    return site;
}

// A run that went straight to its end, counted in its variant (`flash`: the
// flash reads it made): the charged counts move to its end, and its last
// instruction is the one the next step's flow follows.
inline __attribute__((always_inline)) void Emulator::countWholeRun(RunSite& site, uint32_t variant, uint32_t flash,
                                                                   uint64_t bus) {
    if (profileOn_) {
        ++site.counts[variant];
        chargedFlash_ += flash;
    } else {
        ++site.uncounted;
    }
    chargedCycles_ = cycles_;
    chargedInstructions_ = instructions_;
    chargedBus_ = bus;
    lastSlot_ = SIZE_MAX;
    pendingFlash_ = 0;
    flowPc_ = run_.pc + 2 * (site.length - 1);
    flowSize_ = 2;
    flow_ = Flow::Straight;
    run_.on = false;
}

// finishRun's common case, inline: the run went straight to its end and
// is counted in its variant (false: finishRun sorts it out).
inline __attribute__((always_inline)) bool Emulator::finishWholeRun() {
    RunSite& site = *run_.site;
    if (instructions_ - run_.count != site.length)
        return false;
    const uint64_t bus = profilePanel_->writes();
    const int64_t extra = static_cast<int64_t>(cycles_ - run_.cycles) - site.headCost[run_.viaBranch] - site.rest;
    uint32_t data, flash = 0;
    if (site.op == Op::Pixel) {
        // The texel from RAM, or from flash with its wait.
        if (bus != run_.bus || (extra != 0 && extra != FLASH_WAIT_STATES))
            return false;
        data = flash = extra != 0;
    } else if (site.op == Op::Strobe) {
        // Each store to the GPIO block a cycle short, and a bus write or none.
        const uint64_t w0 = runBus_[0] - run_.bus, w1 = runBus_[1] - runBus_[0], w3 = bus - runBus_[1];
        if (extra != -3 || (w0 | w1 | w3) > 1)
            return false;
        data = static_cast<uint32_t>(w0 | w1 << 1 | w3 << 2);
    } else {
        return false;
    }
    countWholeRun(site, data | (run_.viaBranch ? RUN_VIA_BRANCH : 0), flash, bus);
    return true;
}

// The cycles of instruction `i` of the site's run in `variant`, with its
// flash reads and bus writes.
uint32_t Emulator::runCosts(const RunSite& site, uint32_t variant, uint32_t i, uint64_t& flash, uint64_t& bus) const {
    uint32_t cycles = i == 0 ? site.headCost[(variant & RUN_VIA_BRANCH) != 0] : site.cost[i];
    flash = bus = 0;
    const RunShape& shape = shapeOf(site.op);
    uint32_t bit = 0;
    for (uint32_t j = 0; j < i; ++j)
        bit += shape.role[j] != PLAIN;
    const uint32_t on = (variant >> bit) & 1;
    if (shape.role[i] == TEXEL && on) {
        cycles += FLASH_WAIT_STATES;
        flash = 1;
    } else if (shape.role[i] == BUS_STORE) {
        cycles -= 1;
        bus = on;
    }
    return cycles;
}

// A run done in one step has ended (or the profile is read while it is
// the last thing that ran): `charging` at a boundary after it, where a
// whole run whose counts match a variant is counted as one; otherwise its
// instructions before the last are charged one by one and the last is
// noted, as the step-by-step profile leaves it, for the charge to come.
void Emulator::finishRun(bool charging) {
    if (run_.chain) {
        finishChain(charging);
        return;
    }
    RunSite& site = *run_.site;
    const RunShape& shape = shapeOf(site.op);
    const uint64_t done = instructions_ - run_.count;
    const uint64_t busNow = profilePanel_->writes();
    // The cycles no slot's cost accounts for, and the variant's data bits.
    int64_t extra = static_cast<int64_t>(cycles_ - run_.cycles) - site.headCost[run_.viaBranch] - site.rest;
    uint32_t data = 0, bit = 0, texel = UINT32_MAX;
    uint64_t before = run_.bus;
    bool whole = charging && done == site.length;
    for (uint32_t i = 0; i < site.length; ++i) {
        if (shape.role[i] == PLAIN)
            continue;
        if (shape.role[i] == TEXEL) {
            texel = bit;
        } else if (i + 1 < done || (whole && i + 1 == site.length)) {
            const uint64_t after = i + 1 == site.length ? busNow : runBus_[i];
            whole = whole && after - before <= 1;
            data |= static_cast<uint32_t>(after - before != 0) << bit;
            before = after;
            extra += 1;
        }
        ++bit;
    }
    if (texel != UINT32_MAX && extra >= static_cast<int64_t>(FLASH_WAIT_STATES)) {
        data |= 1u << texel;
        extra -= FLASH_WAIT_STATES;
    }
    const uint32_t variant = data | (run_.viaBranch ? RUN_VIA_BRANCH : 0);
    if (whole && extra == 0 && before == busNow) {
        countWholeRun(site, variant, texel != UINT32_MAX ? (data >> texel) & 1 : 0, busNow);
        return;
    }
    const uint32_t last = static_cast<uint32_t>(done - 1);
    settleRun(last, variant);
    record(run_.pc + 2 * last);
}

// Charges the first `done` instructions of the run one by one, as the
// step-by-step profile charges them, and ends the run: the charged counts
// are then those of the boundary before instruction `done`.
void Emulator::settleRun(uint32_t done, uint32_t variant) {
    const RunSite& site = *run_.site;
    const size_t slot = slotOf(run_.pc);
    uint64_t cycles = 0, flash = 0, bus = 0;
    for (uint32_t i = 0; i < done; ++i) {
        uint64_t f, b;
        const uint64_t c = runCosts(site, variant, i, f, b);
        ++profile_.runs[slot + i];
        if (profileOn_ && !frames_.empty()) {
            Profile::Costs& costs = profile_.byAddress[slot + i];
            costs[Profile::CYCLES] += c;
            costs[Profile::INSTRUCTIONS] += 1;
            costs[Profile::FLASH_READS] += f;
            costs[Profile::BUS_WRITES] += b;
            flash += f;
        }
        cycles += c;
        bus += b;
    }
    chargedCycles_ = run_.cycles + cycles;
    chargedInstructions_ = run_.count + done;
    chargedBus_ = run_.bus + bus;
    chargedFlash_ += flash;
    lastSlot_ = SIZE_MAX;
    pendingFlash_ = 0;
    run_.on = false;
}

void Emulator::profileRunBreak() {
    const uint32_t done = static_cast<uint32_t>(instructions_ - 1 - run_.count);
    const RunShape& shape = shapeOf(run_.site->op);
    uint32_t data = 0, bit = 0;
    uint64_t before = run_.bus;
    for (uint32_t i = 0; i < done; ++i) {
        if (shape.role[i] == BUS_STORE) {
            data |= static_cast<uint32_t>(runBus_[i] != before) << bit;
            before = runBus_[i];
        }
        bit += shape.role[i] != PLAIN;
    }
    settleRun(done, data | (run_.viaBranch ? RUN_VIA_BRANCH : 0));
    record(r_[15]);
}

// What was counted at the site, onto its instructions' addresses.
void Emulator::spreadSite(RunSite& site) {
    const size_t slot = slotOf(site.pc);
    for (uint32_t i = 0; i < site.length; ++i)
        profile_.runs[slot + i] += site.uncounted;
    site.uncounted = 0;
    for (uint32_t v = 0; v < RUN_VARIANTS; ++v) {
        const uint64_t n = site.counts[v];
        if (!n)
            continue;
        site.counts[v] = 0;
        for (uint32_t i = 0; i < site.length; ++i) {
            profile_.runs[slot + i] += n;
            uint64_t flash, bus;
            const uint64_t cycles = runCosts(site, v, i, flash, bus);
            Profile::Costs& costs = profile_.byAddress[slot + i];
            costs[Profile::CYCLES] += n * cycles;
            costs[Profile::INSTRUCTIONS] += n;
            costs[Profile::FLASH_READS] += n * flash;
            costs[Profile::BUS_WRITES] += n * bus;
        }
    }
}

void Emulator::profileSpread() {
    for (RunSite& site : runSites_)
        spreadSite(site);
    for (ChainSite& site : chainSites_)
        spreadChain(site);
}

// The chain whose head is at `pc`, with its costs (taken again where the
// code was decoded anew or the chain changed since); null where the chain
// is gone or its costs do not agree with the chain's own figures.
Emulator::ChainSite* Emulator::chainSite(uint32_t pc, const Instr& head) {
    uint32_t end;
    if (head.op == Op::PixelChain) {
        if (head.n >= chains_.size() || chains_[head.n].head != pc)
            return nullptr;
        end = chains_[head.n].end;
    } else {
        const BusChain* const ch = busChainAt(pc);
        if (!ch)
            return nullptr;
        end = ch->end;
    }
    uint32_t& index = chainSiteOf_[slotOf(pc)];
    if (__builtin_expect(index != 0, 1)) {
        ChainSite& site = chainSites_[index - 1];
        if (__builtin_expect(site.generation == codeGeneration_ && site.end == end && site.op == head.op, 1))
            return site.usable ? &site : nullptr;
    } else {
        chainSites_.emplace_back();
        index = static_cast<uint32_t>(chainSites_.size());
    }
    ChainSite& site = chainSites_[index - 1];
    takeChainCosts(site, pc, head, end);
    return site.usable ? &site : nullptr;
}

// Each instruction's costs, from its slot's cost and its role in the chain
// (a texel's load: the flash wait and a flash read; a store to the GPIO
// block: a cycle less, and a bus write at WR high), checked against the
// cycles the chain itself adds at each place it can stop.
void Emulator::takeChainCosts(ChainSite& site, uint32_t pc, const Instr& head, uint32_t end) {
    spreadChain(site);  // what was counted with the costs before
    const Instr* const code = codeSlot(pc);
    const uint32_t length = (end - pc) / 2;
    site.pc = pc;
    site.end = end;
    site.op = head.op;
    site.length = length;
    site.generation = codeGeneration_;
    site.headCost[0] = head.cost[0];
    site.headCost[1] = head.cost[1];
    site.cost.assign(length, 0);
    site.flash.assign(length, 0);
    site.bus.assign(length, 0);
    site.through.assign(length, 0);
    site.flashThrough.assign(length, 0);
    site.busThrough.assign(length, 0);
    site.ends.assign(length + 1, 0);
    site.endsUncounted.assign(length + 1, 0);
    site.via = 0;
    site.pending = false;
    site.usable = false;
    for (uint32_t j = 0; j < length; ++j)
        site.cost[j] = code[j].cost[0];
    // The places the chain can stop at: instruction counts from the head,
    // with the cycles it adds up to there (the head run straight).
    std::vector<std::pair<uint32_t, uint64_t>> stops;
    if (head.op == Op::PixelChain) {
        const PixelChain& k = chains_[head.n];
        uint32_t j = 0;
        uint64_t cycles = 0;
        auto pixel = [&]() {
            site.cost[j + 5] += FLASH_WAIT_STATES;
            site.flash[j + 5] = 1;
            j += PIXEL_RUN;
        };
        for (uint32_t g = 0; g < k.groups && j < length; ++g) {
            for (uint32_t i = 0; i < k.width && j + PIXEL_RUN <= length; ++i) {
                if (j)
                    stops.push_back({j, cycles + i * k.pixelCycles});
                pixel();
            }
            ++j;  // the STMIA
            cycles += k.groupCycles[g & 1];
            stops.push_back({j, cycles});
        }
        for (uint32_t i = 0; i < k.tail && j + PIXEL_RUN <= length; ++i) {
            pixel();
            stops.push_back({j, cycles + (i + 1) * k.pixelCycles});
        }
        if (j != length)
            return;
    } else {
        const BusChain& ch = *busChainAt(pc);
        uint32_t j = 0;
        for (size_t w = 0; w < ch.words.size(); ++w) {
            const BusChain::Word& word = ch.words[w];
            if (word.next != pc + 2 * word.instructions || word.instructions > length || word.instructions < j + 4)
                return;
            j = word.instructions - 4;  // after the gap, if any
            --site.cost[j];
            --site.cost[j + 1];
            --site.cost[j + 3];
            site.bus[j + 3] = 1;
            j += 4;
            // The chain's cycles from its first store's (two before the
            // head's end, run straight).
            stops.push_back({j, uint64_t{word.end} + head.cost[0] - 2});
        }
        if (j != length)
            return;
    }
    uint64_t cycles = 0;
    uint32_t flash = 0, bus = 0;
    for (uint32_t j = 0; j < length; ++j) {
        site.through[j] = cycles += site.cost[j];
        site.flashThrough[j] = flash += site.flash[j];
        site.busThrough[j] = bus += site.bus[j];
    }
    for (const auto& [count, at] : stops)
        if (count == 0 || count > length || site.through[count - 1] != at)
            return;
    site.usable = true;
}

// What was counted at the chain's site, onto its instructions' addresses:
// a run of n instructions ran each of the first n once.
void Emulator::spreadChain(ChainSite& site) {
    if (!site.pending)
        return;
    site.pending = false;
    const size_t slot = slotOf(site.pc);
    uint64_t n = 0, u = 0;
    for (uint32_t j = site.length; j-- > 0;) {
        n += site.ends[j + 1];
        u += site.endsUncounted[j + 1];
        site.ends[j + 1] = site.endsUncounted[j + 1] = 0;
        if (!(n | u))
            continue;
        profile_.runs[slot + j] += n + u;
        Profile::Costs& costs = profile_.byAddress[slot + j];
        costs[Profile::CYCLES] += n * site.cost[j];
        costs[Profile::INSTRUCTIONS] += n;
        costs[Profile::FLASH_READS] += n * site.flash[j];
        costs[Profile::BUS_WRITES] += n * site.bus[j];
    }
    profile_.byAddress[slot][Profile::CYCLES] += site.via * (uint64_t{site.headCost[1]} - site.headCost[0]);
    site.via = 0;
}

void Emulator::sampleAt(uint64_t cycles, uint64_t bus) {
    profile_.samples.push_back({cycles, bus - sampledBus_});
    sampledBus_ = bus;
    nextSample_ = cycles + Profile::SAMPLE_CYCLES;
    if (profile_.samples.size() > MAX_SPANS)
        profile_.samples.clear();
}

// A chain's run has ended: `charging` at the boundary after it, where all
// it ran is charged (the boundary's own sample is the charge's); else the
// profile is read, and all but its last instruction are charged and that
// one noted, as the step-by-step profile leaves it.
void Emulator::finishChain(bool charging) {
    ChainSite& site = *run_.chain;
    const uint32_t done = static_cast<uint32_t>(instructions_ - run_.count);
    const uint32_t n = charging ? done : done - 1;
    const uint64_t headExtra = run_.viaBranch ? uint64_t{site.headCost[1]} - site.headCost[0] : 0;
    if (n) {
        if (profileOn_) {
            ++site.ends[n];
            site.via += run_.viaBranch;
            chargedFlash_ += site.flashThrough[n - 1];
            // The samples at the boundaries inside: after each instruction
            // charged but the one whose boundary this is.
            const uint32_t inside = charging ? n - 1 : n;
            if (inside && run_.cycles + headExtra + site.through[inside - 1] >= nextSample_ && !frames_.empty()) {
                const uint64_t* const through = site.through.data();
                const uint64_t from = run_.cycles + headExtra;
                for (const uint64_t* at = through;;) {
                    at = std::lower_bound(at, through + inside, nextSample_ > from ? nextSample_ - from : 0);
                    if (at == through + inside)
                        break;
                    sampleAt(from + *at, run_.bus + site.busThrough[at - through]);
                }
            }
        } else {
            ++site.endsUncounted[n];
        }
        site.pending = true;
    }
    run_.on = false;
    run_.chain = nullptr;
    lastSlot_ = SIZE_MAX;
    pendingFlash_ = 0;
    if (charging) {
        chargedCycles_ = cycles_;
        chargedInstructions_ = instructions_;
        chargedBus_ = profilePanel_->writes();
        flowPc_ = run_.pc + 2 * (done - 1);
        flowSize_ = 2;
        flow_ = Flow::Straight;
        return;
    }
    chargedCycles_ = run_.cycles + (n ? headExtra + site.through[n - 1] : 0);
    chargedInstructions_ = run_.count + n;
    chargedBus_ = run_.bus + (n ? site.busThrough[n - 1] : 0);
    record(run_.pc + 2 * (done - 1));
}

void Emulator::profileChainRefused() {
    run_.on = false;
    run_.chain = nullptr;
    record(run_.pc);
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-slp-vectorize")))
#endif
Emulator::RunStep Emulator::profileRunStep(uint32_t pc, const Instr& head) {
    charge();
    // No hook is looked for: a hook's slot is decoded as a Hook, never as
    // the first of a fused run (and setting a hook decodes its slot again).
    if (!(flow_ == Flow::Straight && pc >= fnLo_ && pc < fnHi_ && !frames_.empty() &&
          frames_.back().function == fnIndex_))
        profileArrive(pc);
    // The run is charged as one only where the step-by-step profile would
    // change nothing but the costs between its instructions: all of it in
    // the top frame's function, no event due and no sample of the bus
    // writes taken before it ends.
    if (head.op == Op::PixelChain || head.op == Op::BusChain) {
        // A chain: all of it in the top frame's function.
        ChainSite* const site = frames_.empty() ? nullptr : chainSite(pc, head);
        if (!site || frames_.back().function != fnIndex_ || pc < fnLo_ || site->end > fnHi_) {
            record(pc);
            return RUN_EXACT;
        }
        run_.on = true;
        run_.viaBranch = pc == lastTarget_;
        run_.pc = pc;
        run_.site = &chainRunSite_;
        run_.chain = site;
        run_.cycles = chargedCycles_;
        run_.count = chargedInstructions_;
        run_.bus = chargedBus_;
        lastSlot_ = SIZE_MAX;
        pendingFlash_ = 0;
        flow_ = Flow::Straight;
        return RUN_CHAIN;
    }
    const uint32_t length = fusedLength(head.op);
    if (!chargedAsOne(head.op) || frames_.empty() || frames_.back().function != fnIndex_ || pc < fnLo_ || uint64_t{pc} + 2 * length > fnHi_) {
        record(pc);
        return RUN_EXACT;
    }
    RunSite& site = runSite(pc, head);
    const bool viaBranch = pc == lastTarget_;
    const uint64_t end =
        cycles_ + site.headCost[viaBranch] + site.rest + (head.op == Op::Pixel ? FLASH_WAIT_STATES : 0);
    if (end >= due_ || (profileOn_ && end >= nextSample_)) {
        record(pc);
        return RUN_EXACT;
    }
    run_.on = true;
    run_.viaBranch = viaBranch;
    run_.pc = pc;
    run_.site = &site;
    run_.cycles = chargedCycles_;
    run_.count = chargedInstructions_;
    run_.bus = chargedBus_;
    lastSlot_ = SIZE_MAX;
    pendingFlash_ = 0;
    flow_ = Flow::Straight;
    return RUN_WHOLE;
}

// Exception `exc` is taken before the instruction at the PC: what ran is
// charged, the flow into that PC followed, and the exception's frame pushed
// (its handler is called from it).
void Emulator::profileException(int exc) {
    profileCharge();
    profileArrive(r_[15]);
    pushFrame(profile_.exception(static_cast<uint32_t>(exc)), r_[15], r_[15], false, true);
    flow_ = Flow::ExceptionEntry;
}

}  // namespace fwemu
