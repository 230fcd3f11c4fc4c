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
