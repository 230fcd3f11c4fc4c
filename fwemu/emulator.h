// The firmware image run instruction by instruction on an emulated
// Cortex-M0+ core, with the chip's peripherals behind its memory map and the
// device's timing counted in cycles (see cycle_model.h).
//
// The CPU core itself has no NVIC, SysTick or exception return: the chip
// models the first two, exceptions.h the frames, and the emulator takes
// exceptions between translation blocks.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "elf_image.h"
#include "thumb_eval.h"
#include "thumb_program.h"

struct uc_struct;

namespace fwemu {

// A pass that has not ended after this many cycles has lost its way: two
// seconds of the chip's time, over a hundred frames of the demo and eight
// times its start-up pass.
constexpr uint64_t DEFAULT_PASS_BUDGET = 96000000;

struct EmulatorConfig {
    // Where a pass begins: a pass runs from one entry of this address to the
    // next (the engine's pass function, from the image's symbols).
    uint32_t passAddress = 0;
    // The lowest address the stack may use, for stackUse().
    uint32_t stackBottom = 0;
    // Written into RAM once, at power-on after RAM is filled and before the
    // first instruction: how the machine hands the firmware a value (such as
    // the frame to start from). Must lie in RAM.
    uint32_t presetAddress = 0;
    std::vector<uint8_t> preset;
    bool profile = false;
    // Cycles a pass may take before the run stops (at least 1).
    uint64_t passBudget = DEFAULT_PASS_BUDGET;
    // Every data access checked for alignment, as the core faults on an
    // unaligned one: a hook on each access, which costs some speed.
    bool alignmentChecks = false;
    // Polled before every block: once non-zero the CPU stops where it is, so
    // that a signal ends even a pass that never ends (null: never).
    const std::atomic<int>* stop = nullptr;
    // The emulator's own model of each translated block: flash wait states
    // counted from the decoded loads, blocks whose whole effect it knows done
    // in one go.
    // Off: a memory hook on every flash read and every store run by the CPU
    // core (the same results, slower; what tests compare against).
    bool blockModel = true;
};

class Emulator {
public:
    // Maps the memories, loads the image and starts it from its reset
    // vector; nullptr with one error line when the CPU cannot be set up.
    static std::unique_ptr<Emulator> create(const ElfImage& image, Chip& chip, const EmulatorConfig& config,
                                            std::string& error);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Runs one pass: to the next entry of Game::pass after the one it starts
    // from (after a reset: after the first one). False with one line when the
    // firmware faulted, or the pass ran past its budget of cycles or reset the
    // chip again and again; the machine then stays stopped and says so again.
    bool runPass(std::string& fault);

    // The levels on ports 0 and 1 changed from outside: edges reach the pin
    // interrupts, which may make IRQs pending.
    void inputsChanged(const uint32_t before[2], const uint32_t after[2]);

    uint64_t cycles() const { return s_.cycles; }  // since power-on
    uint64_t cyclesSinceReset() const { return s_.cycles - s_.resetCycle; }
    uint64_t instructions() const { return s_.instructions; }

    struct StackUse {
        uint32_t top = 0;     // the initial stack pointer
        uint32_t bottom = 0;  // the lowest address the stack may use
        uint32_t deepest = 0; // bytes below top ever written
    };
    StackUse stackUse();

    // A word of memory as the firmware would read it (0 where nothing is mapped).
    uint32_t readWord(uint32_t address);

    // Cycles spent in each of image.functions(), and a last entry for code
    // outside them.
    const std::vector<uint64_t>& profile() const { return profile_; }

    // The instruction trace: while a sink is set, every instruction run is
    // appended to it (nullptr: none; the run is then as fast as without).
    struct TracedInstruction {
        uint64_t blockCycles;  // the cycle count when its block began
        uint32_t blockAddress;
        uint32_t pc;
        int32_t extra;  // charged in the block so far beyond its instructions' own cost (flash reads, I/O)
    };
    void setInstructionTrace(std::vector<TracedInstruction>* sink);

    // Debugging (see emulator_debug.cpp). The firmware can be stopped at
    // breakpoints, watchpoints on RAM and single steps, and run in slices of
    // emulated time; while stopped nothing moves, and the cycle count is that
    // of the instructions run so far.
    enum class StopKind { PassEnded, SliceEnded, Breakpoint, Step, Watchpoint, Faulted };
    enum class WatchKind { Write, Read, Access };
    struct DebugStop {
        StopKind kind = StopKind::PassEnded;
        WatchKind watch = WatchKind::Write;
        uint32_t watchAddress = 0;  // the watched address that was reached
    };
    // Runs until the pass ends, a break- or watchpoint is reached, a step
    // ends (`step`), `sliceCycles` (0: no limit) have gone by, or the
    // firmware faults (then `fault` holds its line and the PC is that of
    // the faulting instruction). `resume`: a new run or step begins; false
    // when going on after a pass or slice ended.
    DebugStop debugRun(bool step, bool resume, uint64_t sliceCycles, std::string& fault);
    // Breakpoints at code addresses (flash or RAM), checked by the emulator:
    // the image is left alone. Watchpoints on RAM only.
    bool addBreakpoint(uint32_t address);
    bool removeBreakpoint(uint32_t address);
    bool addWatchpoint(WatchKind kind, uint32_t address, uint32_t length);
    bool removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length);
    void clearDebugPoints();
    // The core registers in this order: r0-r12, sp, lr, pc, xPSR, msp, psp,
    // primask, control.
    static constexpr int CORE_REGISTERS = 21;
    uint32_t coreRegister(int n);
    void setCoreRegister(int n, uint32_t value);
    // Flash and RAM only (peripherals are not read: reads have effects);
    // false when a byte is outside them.
    bool debugRead(uint32_t address, uint8_t* out, uint32_t size);
    bool debugWrite(uint32_t address, const uint8_t* data, uint32_t size);
    // The chip's reset, as the debugger asks for it.
    void debugReset();
    // True while a pass has begun and not ended (stopped inside it).
    bool inPass() const { return s_.passRunning; }
    // Passes ended so far, and the cycle count when the latest one began.
    uint64_t passesEnded() const { return s_.passesEnded; }
    uint64_t passStartCycles() const { return s_.passStartCycles; }

private:
    struct BlockInfo {
        uint32_t cycles = 0;
        uint16_t size = 0;
        uint16_t instructions = 0;
        uint16_t memoryInstructions = 0;
        uint16_t invalidOffset = UINT16_MAX;  // to an instruction the core lacks
        int32_t function = -1;
        bool conditional = false;
        bool valid = false;
        // Flash data reads: fixed (`flashReads`), or worked out from the
        // registers each time the block runs (its bytes at `code`).
        bool dynamicReads = false;
        uint16_t flashReads = 0;
        const uint8_t* code = nullptr;
        int32_t bounds = -1;  // in bounds_: the accesses' bounds, when all have one
        const ThumbProgram* program = nullptr;  // the block decoded
        uint16_t boundRegs = 0;  // the registers those bounds start from
        // So many stores that the model doing the block costs less than the
        // CPU core's callback for each: modelled even when the bounds settle
        // its flash reads.
        bool manyStores = false;
        enum class BusRun : uint8_t { No, Maybe, Yes } busRun = BusRun::No;
    };
    struct Region;
    static constexpr uint32_t NO_STOP = UINT32_MAX;

    Emulator(const ElfImage& image, Chip& chip, const EmulatorConfig& config);
    bool setUp(std::string& error);
    void systemReset();

    // Hooks.
    void onBlock(uint32_t address, uint32_t size);
    void onInterrupt(uint32_t intno);
    void onInvalid(int type, uint32_t address);
    uint32_t onMmioRead(const Region& r, uint32_t offset);
    void onMmioWrite(const Region& r, uint32_t offset, uint32_t value);

    size_t blockIndex(uint32_t address);  // blocks_.size() outside flash and RAM
    BlockInfo& block(uint32_t address, uint32_t size);
    bool missingInstruction(uint32_t address, const BlockInfo& b);
    void timeEvents();
    void refreshEvents();
    bool enterException(uint32_t returnAddress);
    void exceptionReturn(uint32_t pc);
    // Records the fault and stops the CPU. `exactPc`: the CPU's PC is the
    // faulting instruction's (in the block hook); otherwise the pass is run
    // again to find it.
    void fault(const std::string& what, bool exactPc, bool withAddress = false, uint32_t address = 0);
    // A fault at `pc`, known exactly.
    void faultAt(uint32_t pc, const std::string& what, bool withAddress = false, uint32_t address = 0);
    void onUnaligned(uint32_t address, int size);
    void startRun();
    void stopBefore(uint32_t address);
    uint32_t stoppedBefore_ = UINT32_MAX;
    bool runToStop();
    void replayToFault();
    void replayQuietly(bool traceInstructions);
    void flushTranslations();
    uint32_t reg(int id);

    // The block model (block_model.cpp).
    void modelBlock(BlockInfo& b, const uint8_t* code, uint32_t address, uint32_t size);
    // The flash reads of the block about to run; false when the model cannot
    // tell (the memory hook then takes over for good).
    bool blockFlashReads(BlockInfo& b, uint32_t address, uint32_t size, uint32_t& reads);
    // Does the block just modelled itself, when its whole effect is known and
    // its stores go to data RAM and GPIO registers only; true when done (the
    // core then goes on at the block's next PC).
    bool runModelled(uint32_t address);
    bool addFlashHook();
    // RAM past the image's code is the emulator's own memory, served to the
    // CPU core through callbacks (data_ram.cpp).
    int mapRam();
    std::vector<uint8_t> dataRam_;
    uint32_t dataRamBase_ = 0;  // where it starts (RAM_END when not in use)
    bool flashHook_ = false;       // the memory hook counts flash reads
    bool flashHookWanted_ = false; // the CPU stopped for it to be added
    bool modelled_ = false;        // the last model run has the block's whole effect
    std::vector<std::unique_ptr<uint8_t[]>> ramCode_;
    // Decoded blocks: those in flash for good, those in RAM until a reset.
    std::vector<std::unique_ptr<ThumbProgram>> flashPrograms_, ramPrograms_;
    std::vector<ThumbBounds> bounds_;
    struct ModelRun {
        ThumbState state;
        ThumbRun run;
        uint32_t xpsr = 0;
    };
    std::unique_ptr<ModelRun> model_;

    const ElfImage& image_;
    Chip& chip_;
    EmulatorConfig config_;
    uc_struct* uc_ = nullptr;
    std::vector<std::unique_ptr<Region>> regions_;

    uint32_t initialSp_ = 0;
    uint32_t stackBottom_ = 0;

    // Everything that changes as the firmware runs, apart from the CPU's
    // registers, RAM and the chip: kept whole so a pass can be run again.
    struct State {
        uint64_t cycles = 0;       // charged so far, including the running block
        uint64_t blockStart = 0;   // at the start of the running block: what peripherals see
        uint64_t instructions = 0;
        uint64_t resetCycle = 0;
        uint64_t deadline = UINT64_MAX;
        uint64_t nextEvent = UINT64_MAX;
        uint32_t conditionalFallThrough = 0;  // the last block ended in B<cond>: its next address
        // One-cycle GPIO accesses the running block may still take off its
        // cost: one per load or store, so that every instruction costs a cycle.
        uint32_t rebatesLeft = 0;
        uint32_t resetsInPass = 0;
        uint32_t stopAt = NO_STOP;  // run only up to here: an instruction the core lacks
        bool interruptReady = false;
        bool inHandler = false;
        bool passOpen = false;
        bool passEnded = false;
        bool resetRequested = false;
        uint64_t profiledUpTo = 0;
        int32_t profileFunction = -1;
        // The block running (or stopped in): its start, end and full cost,
        // so that a stop inside it charges only what ran.
        uint32_t blockAddress = 0, blockEnd = 0;
        uint32_t blockCycles = 0, blockInstructions = 0;
        bool blockConditional = false;
        uint32_t stoppedInside = UINT32_MAX;  // a debug stop's PC inside that block
        bool stepRan = false;         // the step under way has run its instruction
        bool stepException = false;   // ... or has entered an exception handler
        uint64_t debugInstructions = 0;  // run since the debug run's start
        uint64_t passesEnded = 0;
        bool passRunning = false;  // a run to the pass's end has begun and not got there
        uint64_t passStartCycles = 0;
    };
    State s_;
    std::vector<uint64_t> profile_;
    std::string fault_;

    // The pass's starting point, to run it again instruction by instruction
    // when it faults: the CPU core knows the faulting instruction's address
    // only to the start of its block.
    struct Snapshot;
    std::unique_ptr<Snapshot> start_;
    void takeSnapshot();
    void restoreSnapshot();
    bool replaying_ = false;
    bool replayWanted_ = false;
    uint32_t lastInstruction_ = 0;
    std::unique_ptr<Panel> scratchPanel_;

    std::vector<BlockInfo> blocks_;

    // Debugging state (emulator_debug.cpp).
    struct Watch {
        WatchKind kind;
        uint32_t address, length;
        size_t hook;
    };
    void onDebugCode(uint32_t address, bool everyInstruction);
    void onWatch(bool write, uint32_t address, uint32_t size);
    void debugStopAt(StopKind kind, uint32_t pc);
    void resumeInsideBlock(uint32_t address);
    void setEveryInstructionHook(bool on);
    bool countFlashReadsExactly();
    bool debugHooked() const {
        return !breakpoints_.empty() || !watches_.empty() || everyInstruction_ != 0 || itraceHook_ != 0;
    }
    bool debugging_ = false;  // a debug run is under way
    bool stepping_ = false;
    bool stopPending_ = false;
    DebugStop stop_;
    uint64_t sliceEnd_ = UINT64_MAX;
    uint64_t stopBeforeInstruction_ = UINT64_MAX;  // replaying up to a watchpoint's access
    uint64_t watchHitInstruction_ = UINT64_MAX;
    std::vector<std::pair<uint32_t, size_t>> breakpoints_;
    std::vector<Watch> watches_;
    size_t everyInstruction_ = 0;
    uint32_t faultPc_ = 0;
    std::vector<TracedInstruction>* itrace_ = nullptr;
    size_t itraceHook_ = 0;
};

}  // namespace fwemu
