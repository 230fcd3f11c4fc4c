#include "emulator.h"

#include <stdio.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <algorithm>

#include "chip_map.h"
#include "cycle_model.h"
#include "exceptions.h"

namespace fwemu {
namespace {

// The CPU core's own exception numbers, as its interrupt hook reports them.
enum CoreException : uint32_t {
    CORE_UNDEFINED = 1,
    CORE_SVC = 2,
    CORE_PREFETCH_ABORT = 3,
    CORE_DATA_ABORT = 4,
    CORE_BKPT = 7,
    CORE_EXCEPTION_EXIT = 8,
    CORE_NO_COPROCESSOR = 17,
    CORE_INVALID_STATE = 18,
    CORE_UNALIGNED = 22,
};

// A pass in which the firmware requests more system resets than this has
// lost its way too (each takes few cycles, so the budget alone would let it
// reset the chip millions of times).
constexpr uint32_t RESETS_PER_PASS = 8;

constexpr uint16_t WFI = 0xBF30, WFE = 0xBF20;

// What RAM holds at reset, so that the stack's deepest point can be found.
constexpr uint8_t RAM_PAINT = 0xA5;
constexpr uint32_t RAM_PAINT_WORD = 0xA5A5A5A5;

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The core's response to a fault that the firmware cannot handle: the
// HardFault handler, where the demo's firmware has none worth running.
const char* const HARD_FAULT = ": HardFault";

// An instruction the core lacks, by its first halfword.
std::string missingWhat(uint16_t first) {
    return std::string(isCoprocessor(first) ? "coprocessor instruction" : "undefined instruction") + HARD_FAULT;
}

}  // namespace

struct Emulator::Region {
    Emulator* emulator;
    const chip::Window* window;
};

Emulator::Emulator(const ElfImage& image, Chip& chip, const EmulatorConfig& config)
    : image_(image), chip_(chip), config_(config) {}

Emulator::~Emulator() {
    if (uc_)
        uc_close(uc_);
}

std::unique_ptr<Emulator> Emulator::create(const ElfImage& image, Chip& chip, const EmulatorConfig& config,
                                           std::string& error) {
    std::unique_ptr<Emulator> e(new Emulator(image, chip, config));
    if (!e->setUp(error))
        return nullptr;
    return e;
}

uint32_t Emulator::reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

uint32_t Emulator::readWord(uint32_t address) {
    uint32_t v = 0;
    uc_mem_read(uc_, address, &v, 4);
    return v;
}

bool Emulator::setUp(std::string& error) {
    memcpy(&initialSp_, image_.flash().data(), 4);
    stackBottom_ = std::clamp(config_.stackBottom, chip::RAM_BASE, initialSp_);
    if (!config_.preset.empty() &&
        (!chip::inRam(config_.presetAddress) || config_.preset.size() > chip::RAM_END - config_.presetAddress)) {
        error = "cannot preset RAM at " + hex(config_.presetAddress) + ": outside RAM";
        return false;
    }

    uc_err err = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
    if (err != UC_ERR_OK) {
        error = std::string("cannot start the emulated CPU: ") + uc_strerror(err);
        return false;
    }
    err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    if (err == UC_ERR_OK)
        err = uc_mem_map(uc_, chip::FLASH_BASE, chip::FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC);
    if (err == UC_ERR_OK)
        err = static_cast<uc_err>(mapRam());
    if (err == UC_ERR_OK)
        err = uc_mem_write(uc_, chip::FLASH_BASE, image_.flash().data(), image_.flash().size());

    for (const chip::Window& w : chip::WINDOWS) {
        if (err != UC_ERR_OK)
            break;
        regions_.push_back(std::make_unique<Region>(Region{this, &w}));
        Region* r = regions_.back().get();
        err = uc_mmio_map(
            uc_, w.base, w.size,
            [](uc_engine*, uint64_t off, unsigned, void* u) -> uint64_t {
                Region* rg = static_cast<Region*>(u);
                return rg->emulator->onMmioRead(*rg, static_cast<uint32_t>(off));
            },
            r,
            [](uc_engine*, uint64_t off, unsigned, uint64_t value, void* u) {
                Region* rg = static_cast<Region*>(u);
                rg->emulator->onMmioWrite(*rg, static_cast<uint32_t>(off), static_cast<uint32_t>(value));
            },
            r);
    }

    uc_hook h;
    if (err == UC_ERR_OK)
        err = uc_hook_add(
            uc_, &h, UC_HOOK_BLOCK,
            reinterpret_cast<void*>(+[](uc_engine*, uint64_t a, uint32_t size, void* u) {
                static_cast<Emulator*>(u)->onBlock(static_cast<uint32_t>(a), size);
            }),
            this, 1, 0);
    // The chip's log of register accesses wants each one's instruction,
    // which the CPU core knows only to the start of its block: a hook on
    // every instruction, only while the log is kept.
    if (err == UC_ERR_OK && chip_.logAccesses)
        err = uc_hook_add(
            uc_, &h, UC_HOOK_CODE,
            reinterpret_cast<void*>(+[](uc_engine*, uint64_t a, uint32_t, void* u) {
                static_cast<Emulator*>(u)->chip_.instructionAddress = static_cast<uint32_t>(a);
            }),
            this, 1, 0);
    // Data reads from flash wait for it: the block model counts them, or a
    // memory hook does.
    if (err == UC_ERR_OK && !config_.blockModel && !addFlashHook())
        err = UC_ERR_HOOK;
    // The core faults on unaligned data accesses; the CPU library lets them
    // through, so each access is looked at (only when asked: it costs time).
    if (err == UC_ERR_OK && config_.alignmentChecks)
        err = uc_hook_add(
            uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
            reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type, uint64_t a, int size, int64_t, void* u) {
                if (a & static_cast<uint64_t>(size - 1))
                    static_cast<Emulator*>(u)->onUnaligned(static_cast<uint32_t>(a), size);
            }),
            this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(
            uc_, &h, UC_HOOK_INTR,
            reinterpret_cast<void*>(+[](uc_engine*, uint32_t intno, void* u) {
                static_cast<Emulator*>(u)->onInterrupt(intno);
            }),
            this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(
            uc_, &h, UC_HOOK_MEM_INVALID,
            reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type type, uint64_t a, int, int64_t, void* u) -> bool {
                static_cast<Emulator*>(u)->onInvalid(type, static_cast<uint32_t>(a));
                return false;
            }),
            this, 1, 0);
    if (err != UC_ERR_OK) {
        error = std::string("cannot set up the emulated CPU: ") + uc_strerror(err);
        return false;
    }

    blocks_.resize((chip::FLASH_SIZE + chip::RAM_SIZE) / 2);
    profile_.assign(image_.functions().size() + 1, 0);
    systemReset();
    if (!config_.preset.empty())
        uc_mem_write(uc_, config_.presetAddress, config_.preset.data(), config_.preset.size());
    return true;
}

// What the chip's reset does: peripherals back to their reset state, RAM
// fresh, the core started from the vector table. The panel is outside the
// chip and keeps its picture.
void Emulator::systemReset() {
    chip_.reset(s_.cycles);
    std::vector<uint8_t> paint(chip::RAM_SIZE, RAM_PAINT);
    uc_mem_write(uc_, chip::RAM_BASE, paint.data(), paint.size());
    uc_ctl_remove_cache(uc_, chip::RAM_BASE, chip::RAM_END);
    std::fill(blocks_.begin() + chip::FLASH_SIZE / 2, blocks_.end(), BlockInfo{});
    ramCode_.clear();
    ramPrograms_.clear();

    const uint32_t zero = 0, lr = 0xFFFFFFFF, xpsr = exceptions::XPSR_THUMB;
    const uint32_t pc = readWord(chip::FLASH_BASE + 4);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
        uc_reg_write(uc_, r, &zero);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &initialSp_);
    uc_reg_write(uc_, UC_ARM_REG_SP, &initialSp_);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);

    s_.inHandler = false;
    s_.conditionalFallThrough = 0;
    s_.rebatesLeft = 0;
    s_.passOpen = false;
    s_.resetRequested = false;
    s_.resetCycle = s_.cycles;
    refreshEvents();
}

struct Emulator::Snapshot {
    uc_context* context = nullptr;
    std::vector<uint8_t> ram;
    Chip chip;
    State state;
    std::vector<uint64_t> profile;
    explicit Snapshot(const Chip& c) : ram(chip::RAM_SIZE), chip(c) {}
    ~Snapshot() {
        if (context)
            uc_context_free(context);
    }
};

void Emulator::takeSnapshot() {
    if (!start_) {
        start_ = std::make_unique<Snapshot>(chip_);
        uc_context_alloc(uc_, &start_->context);
    }
    uc_context_save(uc_, start_->context);
    uc_mem_read(uc_, chip::RAM_BASE, start_->ram.data(), chip::RAM_SIZE);
    start_->chip = chip_;
    start_->state = s_;
    if (config_.profile)
        start_->profile = profile_;
}

void Emulator::restoreSnapshot() {
    uc_context_restore(uc_, start_->context);
    uc_mem_write(uc_, chip::RAM_BASE, start_->ram.data(), chip::RAM_SIZE);
    chip_ = start_->chip;
    s_ = start_->state;
    if (config_.profile)
        profile_ = start_->profile;
}

void Emulator::flushTranslations() {
    uc_ctl_remove_cache(uc_, chip::FLASH_BASE, chip::FLASH_BASE + chip::FLASH_SIZE);
    uc_ctl_remove_cache(uc_, chip::RAM_BASE, chip::RAM_END);
}

// Runs until the pass ends or a fault stops it; false on a fault.
bool Emulator::runToStop() {
    constexpr uint32_t NO_END = 0xFFFFFFFE;
    for (;;) {
        const uint32_t pc = reg(UC_ARM_REG_PC);
        // Up to an instruction the core lacks (see missingInstruction).
        const uint32_t until = s_.stopAt != NO_STOP && pc != s_.stopAt ? s_.stopAt : NO_END;
        s_.stopAt = NO_STOP;
        const uc_err err = uc_emu_start(uc_, pc | 1, until, 0, 0);
        if (stoppedBefore_ != UINT32_MAX) {
            uc_reg_write(uc_, UC_ARM_REG_PC, &stoppedBefore_);
            stoppedBefore_ = UINT32_MAX;
        }
        if (fault_.empty() && err == UC_ERR_INSN_INVALID) {
            // The CPU library leaves Thumb state on a BX to an even address
            // and then finds no instruction it knows.
            if (!(reg(UC_ARM_REG_XPSR) & exceptions::XPSR_THUMB))
                fault(std::string("branch to ARM state") + HARD_FAULT, false);
            else
                fault(std::string("undefined instruction") + HARD_FAULT, false);
        } else if (fault_.empty() && err != UC_ERR_OK) {
            fault(std::string("the CPU stopped: ") + uc_strerror(err), false);
        }
        if (!fault_.empty())
            return false;
        if (s_.resetRequested) {
            if (++s_.resetsInPass > RESETS_PER_PASS) {
                fault("no pass ended within " + std::to_string(RESETS_PER_PASS) + " system resets", true);
                return false;
            }
            systemReset();
            continue;
        }
        if (flashHookWanted_) {
            flashHookWanted_ = false;
            if (!addFlashHook()) {
                fault("cannot add the flash read hook", true);
                return false;
            }
            continue;
        }
        if (s_.passEnded || stopPending_)
            return true;
        if (s_.stopAt != NO_STOP)
            continue;  // stopped before a block with such an instruction
        const uint32_t at = reg(UC_ARM_REG_PC);
        if (until != NO_END && at == until) {
            uint16_t first = 0;
            uc_mem_read(uc_, at, &first, 2);
            faultAt(at, missingWhat(first));
            return false;
        }
        uint16_t before = 0;
        uc_mem_read(uc_, at - 2, &before, 2);
        if (before == WFI || before == WFE) {
            // Asleep until an exception can be taken: the next SysTick zero,
            // or never (the pass's budget then ends the run). The pins change
            // only between passes.
            if (!chip_.scs.takeable())
                s_.cycles = std::max(s_.cycles, std::min(s_.deadline, chip_.scs.nextZero()));
            continue;
        }
        fault("the CPU stopped for no reason the emulator knows", true);
        return false;
    }
}

// A new pass begins, unless a debugger stopped inside one: that one goes on
// to its end.
void Emulator::startRun() {
    if (!inPass()) {
        s_.passOpen = false;
        s_.resetsInPass = 0;
        s_.deadline = s_.cycles + std::max<uint64_t>(config_.passBudget, 1);
        s_.passStartCycles = s_.cycles;
        s_.passRunning = true;
    }
    s_.passEnded = false;
}

bool Emulator::runPass(std::string& fault) {
    if (!fault_.empty()) {
        fault = fault_;
        return false;
    }
    startRun();
    refreshEvents();
    takeSnapshot();
    if (!runToStop() && replayWanted_)
        replayToFault();
    if (!fault_.empty()) {
        fault = fault_;
        return false;
    }
    return true;
}

void Emulator::replayToFault() {
    // Again from the pass's start, with every instruction's address seen.
    const std::string first = fault_;
    fault_.clear();
    replayQuietly(true);
    if (fault_.empty())
        fault_ = first;  // the run went differently: keep what was seen
}

// Runs again from the snapshot, with the bus writes and serial bytes going
// nowhere (they happened).
void Emulator::replayQuietly(bool traceInstructions) {
    restoreSnapshot();
    Panel& panel = chip_.gpio.panel();
    if (!scratchPanel_)
        scratchPanel_ = std::make_unique<Panel>();
    chip_.gpio.setPanel(*scratchPanel_);
    chip_.usart.mute(true);
    replaying_ = true;
    uc_hook trace = 0;
    if (traceInstructions) {
        uc_hook_add(
            uc_, &trace, UC_HOOK_CODE,
            reinterpret_cast<void*>(+[](uc_engine*, uint64_t a, uint32_t, void* u) {
                static_cast<Emulator*>(u)->lastInstruction_ = static_cast<uint32_t>(a);
            }),
            this, 1, 0);
        flushTranslations();  // code translated so far lacks the new hook
    }
    runToStop();
    if (traceInstructions) {
        uc_hook_del(uc_, trace);
        flushTranslations();
    }
    replaying_ = false;
    chip_.gpio.setPanel(panel);
    chip_.usart.mute(false);
}

void Emulator::inputsChanged(const uint32_t before[2], const uint32_t after[2]) {
    chip_.scs.pendIrqs(chip_.pint.inputsChanged(before, after));
    refreshEvents();
}

void Emulator::fault(const std::string& what, bool exactPc, bool withAddress, uint32_t address) {
    if (!fault_.empty()) {
        uc_emu_stop(uc_);
        return;
    }
    const uint32_t pc = replaying_ ? lastInstruction_ : reg(UC_ARM_REG_PC);
    faultPc_ = pc;
    fault_ = "firmware fault: " + what + " at PC " + hex(pc);
    if (withAddress)
        fault_ += ", address " + hex(address);
    if (!exactPc && !replaying_)
        replayWanted_ = true;
    uc_emu_stop(uc_);
}

void Emulator::faultAt(uint32_t pc, const std::string& what, bool withAddress, uint32_t address) {
    if (fault_.empty()) {
        faultPc_ = pc;
        fault_ = "firmware fault: " + what + " at PC " + hex(pc);
        if (withAddress)
            fault_ += ", address " + hex(address);
    }
    uc_emu_stop(uc_);
}

void Emulator::onUnaligned(uint32_t address, int size) {
    fault("unaligned " + std::to_string(size * 8) + "-bit access" + HARD_FAULT, false, true, address);
}

void Emulator::refreshEvents() {
    s_.nextEvent = std::min(s_.deadline, chip_.scs.nextZero());
    s_.interruptReady = chip_.scs.takeable() != 0;
}

void Emulator::timeEvents() {
    // A stopped SysTick's next zero is UINT64_MAX: never reached, whatever
    // the count.
    for (uint64_t zero; (zero = chip_.scs.nextZero()) != UINT64_MAX && s_.cycles >= zero;)
        chip_.scs.reachZero();
    if (s_.cycles >= s_.deadline)
        fault("no pass ended within " + std::to_string(std::max<uint64_t>(config_.passBudget, 1)) + " cycles", true);
    refreshEvents();
}

size_t Emulator::blockIndex(uint32_t address) {
    if (chip::inFlash(address))
        return address / 2;
    if (chip::inRam(address))
        return chip::FLASH_SIZE / 2 + (address - chip::RAM_BASE) / 2;
    return blocks_.size();
}

Emulator::BlockInfo& Emulator::block(uint32_t address, uint32_t size) {
    static BlockInfo scratch;
    const size_t index = blockIndex(address);
    if (index == blocks_.size()) {
        scratch = BlockInfo{};
        return scratch;
    }
    BlockInfo& b = blocks_[index];
    if (b.valid && b.size == size)
        return b;
    std::vector<uint8_t> code(size);
    if (uc_mem_read(uc_, address, code.data(), size) != UC_ERR_OK)
        size = 0;
    const BlockCost c = blockCost(code.data(), address, size, chip::inFlash(address));
    b.cycles = c.cycles;
    b.instructions = static_cast<uint16_t>(c.instructions);
    b.memoryInstructions = static_cast<uint16_t>(c.memoryInstructions);
    b.invalidOffset = c.invalidOffset == NO_OFFSET ? UINT16_MAX : static_cast<uint16_t>(c.invalidOffset);
    b.conditional = c.endsConditional;
    b.size = static_cast<uint16_t>(size);
    b.valid = true;
    if (config_.blockModel)
        modelBlock(b, code.data(), address, size);
    const auto& fns = image_.functions();
    auto it = std::upper_bound(fns.begin(), fns.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    b.function = -1;
    if (it != fns.begin() && address < std::prev(it)->address + std::prev(it)->size)
        b.function = static_cast<int32_t>(std::prev(it) - fns.begin());
    return b;
}

// Stops the CPU before the block at `address` runs. The core's PC after a
// stop from the block hook is that block's only while no code hook exists
// (a breakpoint's), so it is set again when the run returns.
void Emulator::stopBefore(uint32_t address) {
    stoppedBefore_ = address;
    uc_emu_stop(uc_);
}

void Emulator::onBlock(uint32_t address, uint32_t size) {
    // Stopped for good: a fault earlier in the block before.
    if (!fault_.empty()) {
        uc_emu_stop(uc_);
        return;
    }
    BlockInfo& b = block(address, size);
    if (b.invalidOffset != UINT16_MAX && missingInstruction(address, b))
        return;
    if (s_.stoppedInside != UINT32_MAX) {
        // The rest of a block a debugger stopped inside: it was entered
        // already (events, interrupts, the pass), and what it had not run
        // is charged now.
        const bool rest = address == s_.stoppedInside && address + size == s_.blockEnd;
        s_.stoppedInside = UINT32_MAX;
        if (rest) {
            resumeInsideBlock(address);
            return;
        }
    }
    uint32_t flashReads = 0;
    if (!flashHook_ && !blockFlashReads(b, address, size, flashReads)) {
        // Stopped before anything of the block happened: the CPU starts it
        // again once the hook is in place.
        flashHookWanted_ = true;
        uc_emu_stop(uc_);
        return;
    }
    // The block before ended in a conditional branch: taken if this one is
    // not the instruction after it.
    if (s_.conditionalFallThrough) {
        if (address != s_.conditionalFallThrough)
            s_.cycles += 1;
        s_.conditionalFallThrough = 0;
    }
    if (s_.cycles >= sliceEnd_ && debugging_) {
        // A debug run's slice of time is over: stop before this block.
        stop_.kind = StopKind::SliceEnded;
        stopPending_ = true;
        stopBefore(address);
        return;
    }
    s_.blockStart = s_.cycles;
    if (config_.stop && config_.stop->load(std::memory_order_relaxed)) {
        fault("the run was stopped", true);
        return;
    }
    if (s_.cycles >= s_.nextEvent) {
        timeEvents();
        if (!fault_.empty())
            return;
    }
    if (s_.interruptReady && !s_.inHandler && enterException(address))
        return;
    if (address == config_.passAddress) {
        if (s_.passOpen) {
            // The next pass begins here: stop before this block runs.
            s_.passEnded = true;
            s_.passRunning = false;
            ++s_.passesEnded;
            stopBefore(address);
            return;
        }
        s_.passOpen = true;
    }
    if (config_.profile) {
        const size_t slot = s_.profileFunction < 0 ? profile_.size() - 1 : static_cast<size_t>(s_.profileFunction);
        profile_[slot] += s_.cycles - s_.profiledUpTo;
        s_.profiledUpTo = s_.cycles;
        s_.profileFunction = b.function;
    }
    s_.cycles += b.cycles + flashReads * FLASH_WAIT_STATES;
    s_.instructions += b.instructions;
    s_.rebatesLeft = b.memoryInstructions;
    if (b.conditional)
        s_.conditionalFallThrough = address + size;
    s_.blockAddress = address;
    s_.blockEnd = address + size;
    s_.blockCycles = b.cycles;
    s_.blockInstructions = b.instructions;
    s_.blockConditional = b.conditional;
    if (modelled_) {
        // A block done by the model never reaches the code hooks that
        // breakpoints, steps, watchpoints and the instruction trace use.
        if (debugHooked())
            modelled_ = false;
        else
            runModelled(address);
    }
}

// The CPU library runs ARMv7-M code, which the core lacks. At the start of
// the block the instruction is a fault; further in, the block is stopped
// before it runs and run again only up to the instruction (the CPU library
// ends its blocks where emulation is to stop), so that what comes before it
// is done, a fault among them first. True when the block must not run.
bool Emulator::missingInstruction(uint32_t address, const BlockInfo& b) {
    // Out of Thumb state the bytes are no Thumb code: the CPU stops at the
    // first instruction itself.
    if (!(reg(UC_ARM_REG_XPSR) & exceptions::XPSR_THUMB))
        return false;
    const uint32_t at = address + b.invalidOffset;
    if (b.invalidOffset == 0) {
        uint16_t first = 0;
        uc_mem_read(uc_, at, &first, 2);
        faultAt(at, missingWhat(first));
        return true;
    }
    s_.stopAt = at;
    uc_ctl_remove_cache(uc_, address, address + b.size);
    uc_emu_stop(uc_);
    return true;
}

bool Emulator::enterException(uint32_t returnAddress) {
    if (reg(UC_ARM_REG_PRIMASK) & 1)
        return false;
    const int exc = chip_.scs.takeable();
    if (!exc) {
        s_.interruptReady = false;
        return false;
    }
    const uint32_t slot = chip_.scs.vectorTable() + 4 * static_cast<uint32_t>(exc);
    uint32_t address = 0;
    switch (exceptions::enter(uc_, returnAddress, readWord(slot), address)) {
    case exceptions::Entry::FrameOutsideRam:
        faultAt(returnAddress & ~1u, "stack overflow: the exception frame falls outside RAM" + std::string(HARD_FAULT),
                true, address);
        return true;
    case exceptions::Entry::NoThumbHandler:
        fault("exception " + std::to_string(exc) + " has no Thumb handler in the vector table", true, true, slot);
        return true;
    case exceptions::Entry::Entered:
        break;
    }
    chip_.scs.activate(exc);
    s_.inHandler = true;
    s_.stepException = true;
    s_.cycles += exceptions::ENTRY_CYCLES;
    refreshEvents();
    return true;
}

void Emulator::exceptionReturn(uint32_t pc) {
    if (!s_.inHandler) {
        fault("exception return outside an exception handler", false, true, pc | 1);
        return;
    }
    uint32_t address = 0;
    switch (exceptions::leave(uc_, pc, address)) {
    case exceptions::Return::Unmodelled:
        fault("exception return to a handler or the process stack has no model", false, true, pc | 1);
        return;
    case exceptions::Return::FrameOutsideRam:
        fault("exception return with the stack outside RAM", false, true, address);
        return;
    case exceptions::Return::Returned:
        break;
    }
    s_.inHandler = false;
    chip_.scs.deactivate();
    s_.conditionalFallThrough = 0;
    s_.cycles += exceptions::RETURN_CYCLES;
    refreshEvents();
}

void Emulator::onInterrupt(uint32_t intno) {
    const uint32_t pc = reg(UC_ARM_REG_PC);
    switch (intno) {
    case CORE_EXCEPTION_EXIT:
        exceptionReturn(pc);
        return;
    case CORE_UNDEFINED:
        fault(std::string("undefined instruction") + HARD_FAULT, false);
        return;
    case CORE_SVC:
        fault("supervisor call (SVC has no handler model)", false);
        return;
    case CORE_BKPT:
        fault(std::string("breakpoint instruction with no debugger") + HARD_FAULT, false);
        return;
    case CORE_INVALID_STATE:
        fault(std::string("branch to ARM state") + HARD_FAULT, false);
        return;
    case CORE_NO_COPROCESSOR:
        fault(std::string("coprocessor instruction") + HARD_FAULT, false);
        return;
    case CORE_UNALIGNED:
        fault(std::string("unaligned memory access") + HARD_FAULT, false);
        return;
    case CORE_PREFETCH_ABORT:
        fault("instruction fetch fault", false);
        return;
    case CORE_DATA_ABORT:
        fault("data access fault", false);
        return;
    default:
        fault("CPU exception " + std::to_string(intno), false);
        return;
    }
}

void Emulator::onInvalid(int type, uint32_t a) {
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        fault("read of unmapped memory", false, true, a);
        return;
    case UC_MEM_WRITE_UNMAPPED:
        if (a < chip::RAM_BASE && a >= chip::RAM_BASE - 1024)
            fault("stack overflow below RAM", false, true, a);
        else
            fault("write to unmapped memory", false, true, a);
        return;
    case UC_MEM_FETCH_UNMAPPED:
        fault("instruction fetch from unmapped memory", false, true, a);
        return;
    case UC_MEM_WRITE_PROT:
        fault("write to flash", false, true, a);
        return;
    case UC_MEM_FETCH_PROT:
        if (chip::inRam(a)) {
            fault("instruction fetch from RAM that the image gives no code", false, true, a);
            return;
        }
        fault("instruction fetch from a peripheral", false, true, a);
        return;
    default:
        fault("invalid memory access", false, true, a);
        return;
    }
}

uint32_t Emulator::onMmioRead(const Region& r, uint32_t offset) {
    uint32_t v = 0;
    if (const char* why = chip_.read(*r.window, offset, s_.blockStart, v)) {
        fault(std::string("read: ") + why, false, true, r.window->base + offset);
        return 0;
    }
    if (r.window->singleCycle && s_.rebatesLeft) {
        --s_.rebatesLeft;
        s_.cycles -= 1;
    }
    return v;
}

void Emulator::onMmioWrite(const Region& r, uint32_t offset, uint32_t value) {
    if (const char* why = chip_.write(*r.window, offset, value, s_.blockStart)) {
        fault(std::string("write: ") + why, false, true, r.window->base + offset);
        return;
    }
    if (r.window->singleCycle) {
        if (s_.rebatesLeft) {
            --s_.rebatesLeft;
            s_.cycles -= 1;
        }
        return;
    }
    if (r.window->raisesEvents) {
        refreshEvents();
        if (chip_.scs.resetRequested() && !s_.resetRequested) {
            s_.resetRequested = true;
            uc_emu_stop(uc_);
        }
    }
}

Emulator::StackUse Emulator::stackUse() {
    StackUse s;
    s.top = initialSp_;
    s.bottom = stackBottom_;
    for (uint32_t a = (stackBottom_ + 3) & ~3u; a < initialSp_; a += 4) {
        if (readWord(a) != RAM_PAINT_WORD) {
            s.deepest = initialSp_ - a;
            break;
        }
    }
    return s;
}

}  // namespace fwemu
