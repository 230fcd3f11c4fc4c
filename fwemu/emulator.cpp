#include "fwemu/emulator.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fwemu/chip_map.h"

namespace fwemu {
namespace {

constexpr uint64_t POLL_CYCLES = STOP_POLL_CYCLES;

// What RAM holds at reset, so that the stack's deepest point can be found.
constexpr uint8_t RAM_PAINT = 0xA5;
constexpr uint32_t RAM_PAINT_WORD = 0xA5A5A5A5;

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

Emulator::Emulator(const ElfImage& image, Chip& chip, const EmulatorConfig& config)
    : image_(image), chip_(chip), config_(config) {
    // Saturated at the largest budget, so that no pass's deadline wraps.
    config_.passBudget = std::clamp<uint64_t>(config_.passBudget, 1, MAX_PASS_BUDGET);
}

std::unique_ptr<Emulator> Emulator::create(const ElfImage& image, Chip& chip, const EmulatorConfig& config,
                                           std::string& error) {
    std::unique_ptr<Emulator> e(new Emulator(image, chip, config));
    if (!config.preset.empty() &&
        (!chip::inRam(config.presetAddress) || config.preset.size() > chip::RAM_END - config.presetAddress)) {
        error = "cannot preset RAM at " + hex(config.presetAddress) + ": outside RAM";
        return nullptr;
    }
    memset(e->flash_, 0xFF, sizeof e->flash_);
    memcpy(e->flash_, image.flash().data(), std::min<size_t>(image.flash().size(), sizeof e->flash_));
    std::fill(std::begin(e->code_), std::end(e->code_), Instr{});
    Instr off;
    off.op = Op::Refused;
    off.imm = static_cast<uint32_t>(Refusal::OutsideMemory);
    e->code_[RAM_SLOTS - 1] = e->code_[ALL_SLOTS - 1] = off;
    memcpy(&e->initialSp_, e->flash_, 4);
    e->initialSp_ &= ~3u;
    e->stackBottom_ = std::clamp(config.stackBottom, chip::RAM_BASE, std::max(chip::RAM_BASE, e->initialSp_));
    if (!config.sliceCycles)
        e->hooks_.push_back(config.passAddress);
    if (config.profile) {
        e->profile_.imageFunctions = static_cast<uint32_t>(image.functions().size());
        e->profile_.nodes.resize(1);
        e->profile_.byAddress.resize(CODE_SLOTS);
        e->profile_.runs.resize(CODE_SLOTS);
        e->profile_.taken.resize(CODE_SLOTS);
        e->profile_.notTaken.resize(CODE_SLOTS);
        e->runSiteOf_.resize(CODE_SLOTS);
        e->chainSiteOf_.resize(CODE_SLOTS);
        e->profilePanel_ = &chip.gpio.panel();
    }
    e->systemReset();
    if (!config.preset.empty())
        memcpy(&e->ram_[config.presetAddress - chip::RAM_BASE], config.preset.data(), config.preset.size());
    return e;
}

// What the chip's reset does: peripherals back to their reset state, RAM
// fresh, the core started from the vector table. The panel is outside the
// chip and keeps its picture.
void Emulator::systemReset() {
    chip_.reset(cycles_);
    memset(ram_, RAM_PAINT, sizeof ram_);
    std::fill(code_ + RAM_SLOTS, code_ + ALL_SLOTS - 1, Instr{});
    memset(ramDecoded_, 0, sizeof ramDecoded_);
    memset(ramCodeLines_, 0, sizeof ramCodeLines_);
    forgetBusChains(false);
    std::fill(std::begin(r_), std::end(r_), 0);
    r_[13] = initialSp_;
    r_[14] = 0xFFFFFFFF;
    r_[15] = readWord(chip::FLASH_BASE + 4) & ~1u;
    n_ = z_ = c_ = v_ = 0;
    otherSp_ = 0;
    primask_ = control_ = ipsr_ = 0;
    eventRegister_ = sleeping_ = sleepOnEvent_ = thumbCleared_ = false;
    restarted_ = UINT32_MAX;
    lastTarget_ = r_[15];
    skipHook_ = UINT32_MAX;
    passOpen_ = false;
    resetCycle_ = cycles_;
    nextEvent_ = 0;
    if (config_.profile)
        profileReset();
}

uint32_t Emulator::readWord(uint32_t a) const {
    uint32_t v = 0;
    if (a <= chip::FLASH_SIZE - 4)
        memcpy(&v, &flash_[a], 4);
    else if (chip::inRam(a) && a <= chip::RAM_END - 4)
        memcpy(&v, &ram_[a - chip::RAM_BASE], 4);
    return v;
}

// The sized function holding `pc`; else the nearest code label before it
// (an assembly routine's), within a few kilobytes.
std::string Emulator::whereIs(uint32_t pc) const {
    auto before = [](uint32_t a, const Symbol& s) { return a < s.address; };
    const Symbol* found = nullptr;
    const auto& fns = image_.functions();
    auto it = std::upper_bound(fns.begin(), fns.end(), pc, before);
    if (it != fns.begin() && pc < std::prev(it)->address + std::prev(it)->size) {
        found = &*std::prev(it);
    } else {
        const auto& labels = image_.codeLabels();
        auto at = std::upper_bound(labels.begin(), labels.end(), pc, before);
        if (at != labels.begin() && pc - std::prev(at)->address < 0x1000 &&
            (std::prev(at)->size == 0 || pc < std::prev(at)->address + std::prev(at)->size))
            found = &*std::prev(at);
    }
    if (!found)
        return "";
    char off[16];
    snprintf(off, sizeof off, "+0x%x", pc - found->address);
    return image_.shownName(found->name) + off;
}

namespace {

// The faults the chip itself takes as a HardFault: those whose line says so,
// and the bus's errors at addresses where the chip has nothing. The others
// (a register the model lacks, a clock it would misread, a budget) are the
// model's and always stop the run.
bool chipFault(const std::string& what) {
    static const char* const BUS_ERRORS[] = {"read of unmapped memory", "write to unmapped memory", "write to flash",
                                             "stack overflow below RAM", "instruction fetch from"};
    if (what.size() >= 9 && what.compare(what.size() - 9, 9, "HardFault") == 0)
        return what.find("exception frame") == std::string::npos && what.find("exception return") == std::string::npos;
    for (const char* e : BUS_ERRORS)
        if (what.compare(0, strlen(e), e) == 0)
            return true;
    return false;
}

}  // namespace

bool Emulator::takenAsHardFault(const std::string& what) {
    if (!config_.faultsTakeHandler || !chipFault(what))
        return false;
    if (executionPriority() <= -1) {
        lockUp();
        return true;
    }
    chip_.scs.pendHardFault();
    faultTaken_ = true;
    nextEvent_ = 0;
    return true;
}

// A fault where HardFault cannot be taken (in its own handler): the core
// stops fetching, for good.
void Emulator::lockUp() {
    if (!fault_.empty())
        return;
    faultPc_ = r_[15];
    const std::string where = whereIs(faultPc_);
    fault_ = "core locked up at PC " + hex(faultPc_) + (where.empty() ? "" : " (" + where + ")");
    nextEvent_ = 0;
}

void Emulator::fault(const std::string& what) {
    if (!fault_.empty() || takenAsHardFault(what))
        return;
    faultPc_ = r_[15];
    const std::string where = whereIs(faultPc_);
    fault_ = "firmware fault: " + what + " at PC " + hex(faultPc_) + (where.empty() ? "" : " (" + where + ")");
    nextEvent_ = 0;
}

void Emulator::faultAt(const std::string& what, uint32_t address) {
    if (!fault_.empty() || takenAsHardFault(what))
        return;
    fault(what);
    fault_ += ", address " + hex(address);
}

// SysTick's zeros up to `now` come about: COUNTFLAG and the tick's
// interrupt are then as the chip has them in that cycle.
void Emulator::catchUp(uint64_t now) {
    if (chip_.scs.reachZerosUpTo(now))
        nextEvent_ = 0;
}

void Emulator::refreshEvents() {
    uint64_t e = std::min({deadline_, nextPoll_, passEnd_, chip_.scs.nextZero()});
    if (debugging_)
        e = std::min(e, sliceEnd_);
    if (sleeping_ || chip_.scs.resetRequested() || chip_.scs.takeable(executionPriority()) != 0) {
        e = 0;
    } else if (everyInstruction()) {
        // Every instruction comes back to the boundary, and the boundary
        // knows nothing is due before `due_` as long as nothing clears
        // nextEvent_ (what changes what is pending does): cycles_ is at or
        // below the cycles of every later boundary, and is not 0 after the
        // first instruction.
        due_ = e;
        e = cycles_;
    }
    nextEvent_ = e;
}

// What ends the sleep. WFI: an exception that would preempt were PRIMASK
// clear (with PRIMASK set the core wakes and goes on without taking it).
// WFE: the event register (which it clears), or an exception that preempts.
// An exception pending at the execution priority or below does not wake it.
bool Emulator::wakes() {
    if (sleepOnEvent_) {
        if (eventRegister_) {
            eventRegister_ = false;
            return true;
        }
        return chip_.scs.takeable(executionPriority()) != 0;
    }
    return chip_.scs.takeable(executionPriority(0, false)) != 0;
}

// Asleep in WFI or WFE until woken: time jumps to the next thing that can
// happen (a SysTick zero, the budget's end, a poll of the stop flag, a
// debugger's slice), which boundary() then handles.
void Emulator::sleepUntilWoken() {
    if (wakes()) {
        sleeping_ = false;
        return;
    }
    uint64_t wake = std::min({deadline_, nextPoll_, passEnd_, chip_.scs.nextZero()});
    if (debugging_)
        wake = std::min(wake, sliceEnd_);
    cycles_ = std::max(cycles_, wake);
}

bool Emulator::boundary() {
    // Instruction by instruction with nothing due since the last full look
    // (nextEvent_ still as refreshEvents left it, under due_): only the
    // checks of each instruction.
    if (nextEvent_ != 0 && cycles_ < due_ && !debugging_ && fault_.empty() && everyInstruction())
        return debugChecks(r_[15]);
    for (;;) {
        if (!fault_.empty())
            return true;
        catchUp(cycles_);
        if (cycles_ >= passEnd_) {
            // A slice of device time has gone by: the pass ends before
            // anything else happens at this boundary.
            passEnd_ = UINT64_MAX;
            passOpen_ = passRunning_ = false;
            ++passesEnded_;
            return true;
        }
        if (cycles_ >= deadline_) {
            fault("no pass ended within " + std::to_string(std::max<uint64_t>(config_.passBudget, 1)) + " cycles");
            return true;
        }
        if (cycles_ >= nextPoll_) {
            nextPoll_ = cycles_ + POLL_CYCLES;
            if (config_.stop && config_.stop->load(std::memory_order_relaxed)) {
                fault("the run was stopped");
                return true;
            }
        }
        if (debugging_ && cycles_ >= sliceEnd_) {
            stopBefore(StopKind::SliceEnded);
            return true;
        }
        if (chip_.scs.resetRequested()) {
            if (++resetsInPass_ > RESETS_PER_PASS) {
                fault("no pass ended within " + std::to_string(RESETS_PER_PASS) + " system resets");
                return true;
            }
            systemReset();
            continue;
        }
        if (chip_.scs.takeEvent())
            eventRegister_ = true;  // SEVONPEND: an interrupt newly pending
        if (sleeping_) {
            sleepUntilWoken();
            if (sleeping_)
                continue;
        }
        if (const int exc = chip_.scs.takeable(executionPriority())) {
            if (!enterException(exc))
                return true;
            continue;
        }
        if (everyInstruction() && debugChecks(r_[15]))
            return true;
        refreshEvents();
        return false;
    }
}

// The pass's start, and the breakpoints: true when the run stops before the
// instruction at `pc`.
bool Emulator::atHook(uint32_t pc) {
    const bool passMark = pc == config_.passAddress && !config_.sliceCycles;
    if (passMark && restarted_ == pc) {
        restarted_ = UINT32_MAX;  // the pass's first instruction again, after an interrupt abandoned it
    } else if (passMark) {
        if (passOpen_) {
            passOpen_ = false;
            passRunning_ = false;
            ++passesEnded_;
            return true;
        }
        passOpen_ = true;
    }
    if (debugging_ && std::binary_search(breakpoints_.begin(), breakpoints_.end(), pc)) {
        breakpointStop_ = pc;
        stopBefore(StopKind::Breakpoint);
        return true;
    }
    return false;
}

// A new pass begins, unless a debugger stopped inside one: that one goes on
// to its end.
void Emulator::startRun() {
    if (!passRunning_) {
        passOpen_ = false;
        resetsInPass_ = 0;
        deadline_ = cycles_ + std::max<uint64_t>(config_.passBudget, 1);
        passStartCycles_ = cycles_;
        passRunning_ = true;
        sliceFrom(cycles_);
    }
    stopped_ = false;
    nextEvent_ = 0;
}

// The end of the slice holding `now`: the next multiple of the slice's
// length, so that slices keep to the device's time however far an
// instruction or a sleep ran past the last end. Kept in no state: a
// restored moment inside a pass finds the same end from its cycle count.
void Emulator::sliceFrom(uint64_t now) {
    if (!config_.sliceCycles) {
        passEnd_ = UINT64_MAX;
        return;
    }
    passEnd_ = (now / config_.sliceCycles + 1) * config_.sliceCycles;
    deadline_ = UINT64_MAX;
}

bool Emulator::runPass(std::string& fault) {
    if (fault_.empty()) {
        startRun();
        runCore();
    }
    if (!fault_.empty()) {
        fault = fault_;
        return false;
    }
    return true;
}

void Emulator::runCore() {
    do {
        faultTaken_ = false;
        execute();
    } while (faultTaken_ && fault_.empty());
}

void Emulator::inputsChanged(const uint32_t before[2], const uint32_t after[2]) {
    if (before[0] == after[0] && before[1] == after[1])
        return;  // no edge
    chip_.scs.pendIrqs(chip_.pint.inputsChanged(before, after));
    nextEvent_ = 0;
}

Emulator::StackUse Emulator::stackUse() const {
    StackUse s;
    s.top = initialSp_;
    s.bottom = stackBottom_;
    for (uint32_t a = (stackBottom_ + 3) & ~3u; a + 4 <= initialSp_ && chip::inRam(a); a += 4) {
        if (readWord(a) != RAM_PAINT_WORD) {
            s.deepest = initialSp_ - a;
            break;
        }
    }
    return s;
}

}  // namespace fwemu
