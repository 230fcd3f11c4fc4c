// The emulator's side of debugging: breakpoints as hooks in the decoded
// code, and at every instruction boundary while they are wanted the single
// step, the watchpoints (worked out from the instruction before it runs),
// the profile and the instruction trace. The loop is the one undebugged runs
// use, so a debugged run makes the same passes with the same cycles.
#include <string.h>

#include <algorithm>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

constexpr int PC_INDEX = 15, XPSR_INDEX = 16, MSP_INDEX = 17, PSP_INDEX = 18, PRIMASK_INDEX = 19,
              CONTROL_INDEX = 20;

bool inOne(uint32_t address, uint32_t size, uint32_t base, uint32_t length) {
    return size > 0 && address >= base && uint64_t{address} - base + size <= length;
}

bool watches(Emulator::WatchKind kind, const DataAccess& a) {
    return kind == Emulator::WatchKind::Access || (kind == Emulator::WatchKind::Write ? a.write : a.read);
}

}  // namespace

// At the boundary before the instruction at `pc`: true when the run stops.
bool Emulator::debugChecks(uint32_t pc) {
    // What ran up to here is charged first, so that a pass's end (where the
    // run stops) has its costs in that pass.
    if (config_.profile)
        profileCharge();
    // The pass's start and the breakpoints next: an instruction the run
    // stops before is neither traced nor profiled.
    if (std::binary_search(hooks_.begin(), hooks_.end(), pc)) {
        if (!(skipHook_ == pc && skipCount_ == instructions_) && atHook(pc))
            return true;
        skipHook_ = pc;  // seen to here: the loop (or a resume after a stop) runs the instruction
        skipCount_ = instructions_;
    }
    if (debugging_) {
        if (stepping_ && (instructions_ != stepInstructions_ || exceptionsEntered_ != stepExceptions_)) {
            stopBefore(StopKind::Step);
            return true;
        }
        if (!watches_.empty() && skipWatch_ != instructions_ && watchReached(pc, stop_)) {
            skipWatch_ = instructions_;
            stopBefore(StopKind::Watchpoint);
            return true;
        }
    }
    if (config_.profile) {
        profileArrive(pc);
        profileRecord(pc);
    }
    if (itrace_)
        itrace_->traced(cycles_, pc);
    return false;
}

// The instruction at `pc` reaches a watchpoint: which, in `stop`.
bool Emulator::watchReached(uint32_t pc, DebugStop& stop) {
    if (!chip::inFlash(pc) && !chip::inRam(pc))
        return false;
    const size_t slot = chip::inFlash(pc) ? pc / 2 : RAM_SLOTS + (pc - chip::RAM_BASE) / 2;
    const Instr& in = code_[slot].op == Op::Undecoded ? decodedAt(pc) : code_[slot];
    DataAccess access;
    if (!dataAccess(in, pc, r_, access))
        return false;
    for (const Watch& w : watches_) {
        if (!watches(w.kind, access) || access.address >= w.address + w.length ||
            access.address + access.length <= w.address)
            continue;
        stop.watch = w.kind == WatchKind::Access ? WatchKind::Access : access.write ? WatchKind::Write : WatchKind::Read;
        stop.watchAddress = std::max(access.address, w.address);
        return true;
    }
    return false;
}

bool Emulator::pointHere(DebugStop& stop) {
    if (std::binary_search(breakpoints_.begin(), breakpoints_.end(), r_[15])) {
        stop = {StopKind::Breakpoint};
        return true;
    }
    stop = {StopKind::Watchpoint};
    return watchReached(r_[15], stop);
}

void Emulator::stopBefore(StopKind kind) {
    stop_.kind = kind;
    stopped_ = true;
}

void Emulator::setInstructionTrace(InstructionSink* sink) {
    itrace_ = sink;
    nextEvent_ = 0;
}

void Emulator::setInstructionTrace(std::vector<TracedInstruction>* sink) {
    vectorSink_.out = sink;
    setInstructionTrace(sink ? &vectorSink_ : nullptr);
}

uint32_t Emulator::coreRegister(int n) const {
    if (n < 0 || n >= CORE_REGISTERS)
        return 0;
    if (n <= PC_INDEX)
        return r_[n];
    const bool onProcess = !ipsr_ && (control_ & 2);
    switch (n) {
    case XPSR_INDEX:
        return xpsr();
    case MSP_INDEX:
        return onProcess ? otherSp_ : r_[13];
    case PSP_INDEX:
        return onProcess ? r_[13] : otherSp_;
    case PRIMASK_INDEX:
        return primask_;
    default:
        return control_;
    }
}

void Emulator::setCoreRegister(int n, uint32_t value) {
    if (n < 0 || n >= CORE_REGISTERS)
        return;
    const bool onProcess = !ipsr_ && (control_ & 2);
    switch (n) {
    case 13:
        r_[13] = value & ~3u;
        break;
    case PC_INDEX:
        r_[15] = value & ~1u;
        lastTarget_ = r_[15];
        skipHook_ = UINT32_MAX;
        breakpointStop_ = UINT32_MAX;
        break;
    case XPSR_INDEX:
        setXpsrFlags(value);
        break;
    case MSP_INDEX:
        (onProcess ? otherSp_ : r_[13]) = value & ~3u;
        break;
    case PSP_INDEX:
        (onProcess ? r_[13] : otherSp_) = value & ~3u;
        break;
    case PRIMASK_INDEX:
        primask_ = value & 1;
        break;
    case CONTROL_INDEX:
        if (!ipsr_)
            selectStack(value & 2);
        // CONTROL.nPRIV reads as zero: this core has no unprivileged Thread mode.
        control_ &= 2;
        break;
    default:
        r_[n] = value;
        break;
    }
    nextEvent_ = 0;
}

bool Emulator::debugRead(uint32_t address, uint8_t* out, uint32_t size) const {
    if (inOne(address, size, chip::FLASH_BASE, chip::FLASH_SIZE)) {
        memcpy(out, &flash_[address], size);
        return true;
    }
    if (inOne(address, size, chip::RAM_BASE, chip::RAM_SIZE)) {
        memcpy(out, &ram_[address - chip::RAM_BASE], size);
        return true;
    }
    return false;
}

bool Emulator::debugWrite(uint32_t address, const uint8_t* data, uint32_t size) {
    if (inOne(address, size, chip::FLASH_BASE, chip::FLASH_SIZE)) {
        memcpy(&flash_[address], data, size);
        flashWritten_ = true;
    } else if (inOne(address, size, chip::RAM_BASE, chip::RAM_SIZE))
        memcpy(&ram_[address - chip::RAM_BASE], data, size);
    else
        return false;
    // The bytes may be code: what runs from now on is what was written.
    dropDecodings(address, size);
    return true;
}

void Emulator::debugReset() {
    fault_.clear();
    exit_ = {};
    breakpointStop_ = UINT32_MAX;
    systemReset();
}

void Emulator::setHook(uint32_t address, bool on) {
    auto it = std::lower_bound(hooks_.begin(), hooks_.end(), address);
    const bool present = it != hooks_.end() && *it == address;
    if (on && !present)
        hooks_.insert(it, address);
    else if (!on && present)
        hooks_.erase(it);
    else
        return;
    dropDecodings(address, 2);  // decoded again, with the hook or without
}

bool Emulator::addBreakpoint(uint32_t address) {
    if ((address & 1) || (!chip::inFlash(address) && !chip::inRam(address)))
        return false;
    auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address);
    if (it != breakpoints_.end() && *it == address)
        return true;
    breakpoints_.insert(it, address);
    setHook(address, true);
    return true;
}

bool Emulator::removeBreakpoint(uint32_t address) {
    auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address);
    if (it == breakpoints_.end() || *it != address)
        return false;
    breakpoints_.erase(it);
    if (address != config_.passAddress || config_.sliceCycles)
        setHook(address, false);
    return true;
}

bool Emulator::addWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
    if (!inOne(address, length, chip::RAM_BASE, chip::RAM_SIZE))
        return false;
    watches_.push_back({kind, address, length});
    nextEvent_ = 0;
    return true;
}

bool Emulator::removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.kind == kind && w.address == address && w.length == length;
    });
    if (it == watches_.end())
        return false;
    watches_.erase(it);
    return true;
}

void Emulator::clearDebugPoints() {
    while (!breakpoints_.empty())
        removeBreakpoint(breakpoints_.back());
    watches_.clear();
}

Emulator::DebugStop Emulator::debugRun(bool step, bool resume, uint64_t sliceCycles, std::string& fault) {
    if (!fault_.empty()) {
        fault = fault_;
        return {StopKind::Faulted};
    }
    startRun();
    if (resume) {
        stepInstructions_ = instructions_;
        stepExceptions_ = exceptionsEntered_;
    }
    // Going on from the breakpoint it stopped at runs that instruction.
    if (breakpointStop_ == r_[15]) {
        skipHook_ = r_[15];
        skipCount_ = instructions_;
    }
    breakpointStop_ = UINT32_MAX;
    stepping_ = step;
    sliceEnd_ = sliceCycles ? cycles_ + sliceCycles : UINT64_MAX;
    stop_ = {};
    debugging_ = true;
    runCore();
    debugging_ = false;
    stepping_ = false;
    sliceEnd_ = UINT64_MAX;
    nextEvent_ = 0;
    if (!fault_.empty()) {
        fault = fault_;
        return {StopKind::Faulted};
    }
    if (!stopped_)
        return {StopKind::PassEnded};
    stopped_ = false;
    return stop_;
}

}  // namespace fwemu
