// The emulator's side of debugging: runs that stop at breakpoints (code
// hooks on the breakpoint addresses only), at watchpoints (memory hooks on
// the watched RAM only while set) and after single steps (a hook on every
// instruction, only while stepping or watching), with the cycle count kept
// exact when a stop falls inside a translated block.
#include <string.h>
#include <unicorn/unicorn.h>

#include <algorithm>

#include "chip_map.h"
#include "cycle_model.h"
#include "emulator.h"

namespace fwemu {
namespace {

const int CORE_IDS[Emulator::CORE_REGISTERS] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,      UC_ARM_REG_R4,     UC_ARM_REG_R5,
    UC_ARM_REG_R6,   UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,      UC_ARM_REG_R10,    UC_ARM_REG_R11,
    UC_ARM_REG_R12,  UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,      UC_ARM_REG_XPSR,   UC_ARM_REG_MSP,
    UC_ARM_REG_PSP,  UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL,
};
constexpr int PC_INDEX = 15;
constexpr uint64_t NO_INSTRUCTION = UINT64_MAX;

bool inOne(uint32_t address, uint32_t size, uint32_t base, uint32_t length) {
    return size > 0 && address >= base && uint64_t{address} - base + size <= length;
}

bool watches(Emulator::WatchKind kind, bool write) {
    return kind == Emulator::WatchKind::Access || (kind == Emulator::WatchKind::Write) == write;
}

}  // namespace

uint32_t Emulator::coreRegister(int n) {
    if (n < 0 || n >= CORE_REGISTERS)
        return 0;
    return reg(CORE_IDS[n]);
}

void Emulator::setCoreRegister(int n, uint32_t value) {
    if (n < 0 || n >= CORE_REGISTERS)
        return;
    uc_reg_write(uc_, CORE_IDS[n], &value);
}

bool Emulator::debugRead(uint32_t address, uint8_t* out, uint32_t size) {
    if (!inOne(address, size, chip::FLASH_BASE, chip::FLASH_SIZE) && !inOne(address, size, chip::RAM_BASE, chip::RAM_SIZE))
        return false;
    return uc_mem_read(uc_, address, out, size) == UC_ERR_OK;
}

bool Emulator::debugWrite(uint32_t address, const uint8_t* data, uint32_t size) {
    if (!inOne(address, size, chip::FLASH_BASE, chip::FLASH_SIZE) && !inOne(address, size, chip::RAM_BASE, chip::RAM_SIZE))
        return false;
    if (uc_mem_write(uc_, address, data, size) != UC_ERR_OK)
        return false;
    // The bytes may be code: its translations and costs are worked out again.
    uc_ctl_remove_cache(uc_, address, uint64_t{address} + size);
    std::fill(blocks_.begin(), blocks_.end(), BlockInfo{});
    return true;
}

void Emulator::debugReset() {
    fault_.clear();
    replayWanted_ = false;
    s_.stoppedInside = UINT32_MAX;
    s_.passEnded = false;
    systemReset();
}

// A run that can stop inside a block, or trace its instructions, counts the
// flash reads as they happen (the block model charges a block's reads when
// it begins); from then on for good, as when the model cannot tell.
bool Emulator::countFlashReadsExactly() { return flashHook_ || addFlashHook(); }

bool Emulator::addBreakpoint(uint32_t address) {
    if ((address & 1) || (!chip::inFlash(address) && !chip::inRam(address)) || !countFlashReadsExactly())
        return false;
    for (const auto& [a, hook] : breakpoints_)
        if (a == address)
            return true;
    uc_hook h = 0;
    if (uc_hook_add(
            uc_, &h, UC_HOOK_CODE,
            reinterpret_cast<void*>(+[](uc_engine*, uint64_t a, uint32_t, void* u) {
                static_cast<Emulator*>(u)->onDebugCode(static_cast<uint32_t>(a), false);
            }),
            this, address, address) != UC_ERR_OK)
        return false;
    breakpoints_.push_back({address, h});
    // Code translated before has no call to the hook.
    uc_ctl_remove_cache(uc_, address, uint64_t{address} + 2);
    return true;
}

bool Emulator::removeBreakpoint(uint32_t address) {
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const auto& b) { return b.first == address; });
    if (it == breakpoints_.end())
        return false;
    uc_hook_del(uc_, it->second);
    breakpoints_.erase(it);
    uc_ctl_remove_cache(uc_, address, uint64_t{address} + 2);
    return true;
}

bool Emulator::addWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
    if (!inOne(address, length, chip::RAM_BASE, chip::RAM_SIZE) || !countFlashReadsExactly())
        return false;
    const int types = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                      : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                                : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h = 0;
    if (uc_hook_add(
            uc_, &h, types,
            reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type type, uint64_t a, int size, int64_t, void* u) {
                static_cast<Emulator*>(u)->onWatch(type == UC_MEM_WRITE, static_cast<uint32_t>(a),
                                                   static_cast<uint32_t>(size));
            }),
            this, address, uint64_t{address} + length - 1) != UC_ERR_OK)
        return false;
    watches_.push_back({kind, address, length, h});
    flushTranslations();
    return true;
}

bool Emulator::removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.kind == kind && w.address == address && w.length == length;
    });
    if (it == watches_.end())
        return false;
    uc_hook_del(uc_, it->hook);
    watches_.erase(it);
    flushTranslations();
    return true;
}

void Emulator::clearDebugPoints() {
    while (!breakpoints_.empty())
        removeBreakpoint(breakpoints_.back().first);
    while (!watches_.empty())
        removeWatchpoint(watches_.back().kind, watches_.back().address, watches_.back().length);
    setEveryInstructionHook(false);
}

void Emulator::setInstructionTrace(std::vector<TracedInstruction>* sink) {
    if ((sink != nullptr) == (itraceHook_ != 0)) {
        itrace_ = sink;
        return;
    }
    itrace_ = sink;
    if (sink) {
        countFlashReadsExactly();
        uc_hook h = 0;
        uc_hook_add(
            uc_, &h, UC_HOOK_CODE,
            reinterpret_cast<void*>(+[](uc_engine*, uint64_t a, uint32_t, void* u) {
                Emulator* e = static_cast<Emulator*>(u);
                // Not the instructions a replay runs again, nor one a
                // debugger stops before.
                if (e->itrace_ && !e->replaying_ && !e->stopPending_)
                    e->itrace_->push_back({e->s_.blockStart, e->s_.blockAddress, static_cast<uint32_t>(a),
                                           static_cast<int32_t>(e->s_.cycles - e->s_.blockStart - e->s_.blockCycles)});
            }),
            this, 1, 0);
        itraceHook_ = h;
    } else {
        uc_hook_del(uc_, itraceHook_);
        itraceHook_ = 0;
    }
    flushTranslations();
}

void Emulator::setEveryInstructionHook(bool on) {
    if (on == (everyInstruction_ != 0))
        return;
    if (on) {
        countFlashReadsExactly();
        uc_hook h = 0;
        uc_hook_add(
            uc_, &h, UC_HOOK_CODE,
            reinterpret_cast<void*>(+[](uc_engine*, uint64_t a, uint32_t, void* u) {
                static_cast<Emulator*>(u)->onDebugCode(static_cast<uint32_t>(a), true);
            }),
            this, 1, 0);
        everyInstruction_ = h;
    } else {
        uc_hook_del(uc_, everyInstruction_);
        everyInstruction_ = 0;
    }
    flushTranslations();
}

// Before the instruction at `address` runs.
void Emulator::onDebugCode(uint32_t address, bool everyInstruction) {
    if (!debugging_ || stopPending_)
        return;
    if (!everyInstruction && everyInstruction_)
        return;  // the hook on every instruction sees this one too
    if (everyInstruction) {
        lastInstruction_ = address;
        if (s_.debugInstructions == stopBeforeInstruction_) {
            debugStopAt(StopKind::Watchpoint, address);
            return;
        }
        // A step ends before the next instruction, which is a handler's
        // first when the one stepped (or the step's start) took an exception.
        if (stepping_ && (s_.stepRan || s_.stepException)) {
            debugStopAt(StopKind::Step, address);
            return;
        }
    }
    for (const auto& b : breakpoints_) {
        if (b.first == address) {
            debugStopAt(StopKind::Breakpoint, address);
            return;
        }
    }
    ++s_.debugInstructions;
    s_.stepRan = true;
}

// During the access, before the instruction has finished: the run is
// stopped and done again up to the instruction (see debugRun).
void Emulator::onWatch(bool write, uint32_t address, uint32_t size) {
    if (!debugging_ || stopPending_ || replaying_)
        return;
    for (const Watch& w : watches_) {
        if (!watches(w.kind, write) || address >= w.address + w.length || address + size <= w.address)
            continue;
        stop_.kind = StopKind::Watchpoint;
        stop_.watch = w.kind == WatchKind::Access ? WatchKind::Access : write ? WatchKind::Write : WatchKind::Read;
        stop_.watchAddress = std::max(address, w.address);
        watchHitInstruction_ = s_.debugInstructions - 1;
        stopPending_ = true;
        uc_emu_stop(uc_);
        return;
    }
}

// Stops before the instruction at `pc` runs. Inside a block that was
// charged whole when it began, the part not run is taken back.
void Emulator::debugStopAt(StopKind kind, uint32_t pc) {
    stop_.kind = kind;
    stopPending_ = true;
    if (pc >= s_.blockAddress && pc < s_.blockEnd) {
        std::vector<uint8_t> code(pc - s_.blockAddress);
        uc_mem_read(uc_, s_.blockAddress, code.data(), code.size());
        const BlockCost ran = blockCost(code.data(), s_.blockAddress, static_cast<uint32_t>(code.size()),
                                        chip::inFlash(s_.blockAddress));
        s_.cycles -= s_.blockCycles - ran.cycles;
        s_.instructions -= s_.blockInstructions - ran.instructions;
        s_.conditionalFallThrough = 0;
        s_.stoppedInside = pc;
    }
    uc_emu_stop(uc_);
}

// The run goes on inside the block it stopped in: the rest of the block's
// cost is charged, so that the block costs what it does unstopped.
void Emulator::resumeInsideBlock(uint32_t address) {
    std::vector<uint8_t> code(address - s_.blockAddress);
    uc_mem_read(uc_, s_.blockAddress, code.data(), code.size());
    const BlockCost ran = blockCost(code.data(), s_.blockAddress, static_cast<uint32_t>(code.size()),
                                    chip::inFlash(s_.blockAddress));
    s_.cycles += s_.blockCycles - ran.cycles;
    s_.instructions += s_.blockInstructions - ran.instructions;
    if (s_.blockConditional)
        s_.conditionalFallThrough = s_.blockEnd;
}

Emulator::DebugStop Emulator::debugRun(bool step, bool resume, uint64_t sliceCycles, std::string& fault) {
    if (!fault_.empty()) {
        fault = fault_;
        return {StopKind::Faulted};
    }
    startRun();
    if (resume) {
        s_.stepRan = false;
        s_.stepException = false;
    }
    stepping_ = step;
    sliceEnd_ = sliceCycles ? s_.cycles + sliceCycles : UINT64_MAX;
    stop_ = {};
    stopPending_ = false;
    s_.debugInstructions = 0;
    setEveryInstructionHook(step || !watches_.empty());
    refreshEvents();
    takeSnapshot();
    debugging_ = true;
    const bool ok = runToStop();
    if (!ok && replayWanted_)
        replayToFault();
    if (ok && stopPending_ && stop_.kind == StopKind::Watchpoint) {
        // The access has been made; the debugger wants the instruction that
        // makes it not yet run. Again from the start, up to it.
        const DebugStop hit = stop_;
        stopPending_ = false;
        stopBeforeInstruction_ = watchHitInstruction_;
        replayQuietly(false);
        stopBeforeInstruction_ = NO_INSTRUCTION;
        stop_ = hit;
        stopPending_ = true;
    }
    debugging_ = false;
    stepping_ = false;
    sliceEnd_ = UINT64_MAX;
    if (!fault_.empty()) {
        // The debugger lands on the faulting instruction.
        setCoreRegister(PC_INDEX, faultPc_);
        fault = fault_;
        return {StopKind::Faulted};
    }
    if (!stopPending_)
        return {StopKind::PassEnded};
    stopPending_ = false;
    return stop_;
}

}  // namespace fwemu
