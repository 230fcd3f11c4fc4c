// The firmware image run instruction by instruction on our own Cortex-M0+
// (ARMv6-M) core, with the chip's peripherals behind its memory map and the
// device's timing counted in cycles as each instruction runs.
//
// Every instruction is decoded once (thumb_decode.h) and kept by address;
// a store into RAM that holds decoded code drops those decodings, so code
// the firmware writes runs as written. Interrupts are taken at the first
// instruction boundary at or after the cycle they become pending, and
// breakpoints, watchpoints, steps, the profile and the instruction trace are
// checked in the same loop that runs the firmware undebugged.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/semihosting.h"
#include "fwemu/thumb_decode.h"

namespace fwemu {

// A pass that has not ended after this many cycles has lost its way: two
// seconds of the chip's time, over a hundred frames of the demo and eight
// times its start-up pass.
constexpr uint64_t DEFAULT_PASS_BUDGET = 96000000;

// A pass in which the firmware requests more system resets than this has
// lost its way too (each takes few cycles, so the budget alone would let it
// reset the chip millions of times).
constexpr uint32_t RESETS_PER_PASS = 8;

// The largest --pass-budget: over two months of the chip's time, and small
// enough that a pass's deadline never wraps.
constexpr uint64_t MAX_PASS_BUDGET = uint64_t{1} << 48;
static_assert(MAX_PASS_BUDGET == 281474976710656, "the options' help and lines name this figure");

// The most cycles a snapshot may have counted: centuries of the chip's time,
// and far enough below 2^64 that nothing counted from them wraps.
constexpr uint64_t MAX_STATE_CYCLES = uint64_t{1} << 62;

// How often the stop flag is polled, in emulated cycles: a few milliseconds
// of the host's time at most.
constexpr uint64_t STOP_POLL_CYCLES = 1u << 18;

struct EmulatorConfig {
    // Where a pass begins: a pass runs from one entry of this address to the
    // next (the engine's pass function, from the image's symbols).
    uint32_t passAddress = 0;
    // When not 0, passes are slices of the device's time instead: pass N
    // ends at the first instruction boundary at or after cycle N x
    // sliceCycles since power-on (passAddress is then not looked at, and the
    // pass budget does not apply: every slice ends).
    uint64_t sliceCycles = 0;
    // The lowest address the stack may use, for stackUse().
    uint32_t stackBottom = 0;
    // Written into RAM once, at power-on after RAM is filled and before the
    // first instruction: how the machine hands the firmware a value (such as
    // the frame to start from). Must lie in RAM.
    uint32_t presetAddress = 0;
    std::vector<uint8_t> preset;
    // Keep the profile: the call stack and the costs by function, call
    // path and address (see Profile). The costs count only while
    // setProfiling(true); the stack is kept from power-on.
    bool profile = false;
    // Cycles a pass may take before the run stops (at least 1).
    uint64_t passBudget = DEFAULT_PASS_BUDGET;
    // Polled every few hundred thousand cycles: once non-zero the run stops
    // where it is, so that a signal ends even a pass that never ends (null:
    // never).
    const std::atomic<int>* stop = nullptr;
    // A fault the chip takes as a HardFault (an unaligned access, a bus
    // error, an undefined instruction...) enters the firmware's HardFault
    // handler, as on the chip, instead of stopping the run; one in the
    // HardFault handler locks the core up, which ends the run. Faults of
    // the model (a register it does not have) stop the run either way.
    bool faultsTakeHandler = false;
    // --semihosting: BKPT 0xAB calls the host's semihosting operations
    // (semihosting.h), which this host carries out. Null: off, and the BKPT
    // is a breakpoint with no debugger, as on a chip without one.
    SemihostingHost* semihosting = nullptr;
};

// What the profile path gathers while the costs count (setProfiling):
// each instruction's cycles, its count, its data reads from flash and the
// LCD bus writes it made, charged to its address and to the node of the
// call path it ran in. The call path comes from a call stack the core keeps:
// BL and BLX push a frame, a BX, POP {pc} or write to PC that arrives at a
// frame's return address pops it (and the frames above), exception entry
// pushes a frame of its own for the exception with the handler called from
// it, exception return pops to it, and a branch or straight run into
// another function is a tail call: a frame above the one it leaves, popped
// with it.
struct Profile {
    enum Event { CYCLES, INSTRUCTIONS, FLASH_READS, BUS_WRITES, EVENTS };
    using Costs = std::array<uint64_t, EVENTS>;
    // Functions are numbered as the image's functions(); then one for code
    // outside them, then one for each exception number.
    static constexpr uint32_t NO_FUNCTION = UINT32_MAX;
    uint32_t outside() const { return imageFunctions; }
    uint32_t exception(uint32_t number) const { return imageFunctions + 1 + number; }
    uint32_t imageFunctions = 0;
    // The call paths: node 0 is the root, above the bottom frame; every
    // other node is a function reached from its parent's at `site` (the
    // call's address; for an exception the preempted PC, for its handler 0).
    struct Node {
        uint32_t parent = 0, function = NO_FUNCTION, site = 0;
        uint64_t calls = 0;  // entered while the costs counted
        Costs self{};
    };
    std::vector<Node> nodes;
    // Per code halfword (slotAddress() gives its address): the costs of the
    // instruction there, and over every pass run (whether the costs count
    // or not) how often it ran and, for a B<cond>, how often it branched.
    std::vector<Costs> byAddress;
    std::vector<uint64_t> runs;
    std::vector<uint64_t> taken, notTaken;
    Costs total{};
    // For a time line: a frame's span, from its push (or the pass's start)
    // to its pop, recorded while the costs count; and every SAMPLE_CYCLES
    // the bus writes made since the sample before.
    struct Span {
        uint32_t node;
        uint64_t start, end;
    };
    std::vector<Span> spans;
    static constexpr uint64_t SAMPLE_CYCLES = 4800;
    struct Sample {
        uint64_t cycle, busWrites;
    };
    std::vector<Sample> samples;
};

// Receives the instruction trace: every instruction run, once, with the
// cycle count at which it began.
class InstructionSink {
public:
    virtual ~InstructionSink() = default;
    virtual void traced(uint64_t cycle, uint32_t pc) = 0;
};

class Emulator {
public:
    // Loads the image into flash and starts it from its reset vector;
    // nullptr with one error line when the configuration cannot be met.
    static std::unique_ptr<Emulator> create(const ElfImage& image, Chip& chip, const EmulatorConfig& config,
                                            std::string& error);
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Runs one pass: to the next entry of the pass address after the one it
    // starts from (after a reset: after the first one). False with one line
    // when the firmware faulted, or the pass ran past its budget of cycles or
    // reset the chip again and again; the machine then stays stopped and says
    // so again.
    bool runPass(std::string& fault);

    // The levels on ports 0 and 1 changed from outside: edges reach the pin
    // interrupts, which may make IRQs pending.
    void inputsChanged(const uint32_t before[2], const uint32_t after[2]);

    uint64_t cycles() const { return cycles_; }  // since power-on
    uint64_t cyclesSinceReset() const { return cycles_ - resetCycle_; }
    uint64_t instructions() const { return instructions_; }

    struct StackUse {
        uint32_t top = 0;     // the initial stack pointer
        uint32_t bottom = 0;  // the lowest address the stack may use
        uint32_t deepest = 0; // bytes below top ever written
    };
    StackUse stackUse() const;

    // A word of flash or RAM as the firmware would read it (0 elsewhere).
    uint32_t readWord(uint32_t address) const;

    // The profile (with config.profile; emulator_profile.cpp). The costs
    // count while `on`; spans and samples gather until taken.
    void setProfiling(bool on);
    const Profile& profile() {
        profileFlush();
        profileSpread();
        return profile_;
    }
    void takeSpans(std::vector<Profile::Span>& spans, std::vector<Profile::Sample>& samples);
    // The frames on the stack now, as spans from their push or the latest
    // pass's start, whichever is later, to now; the bottom frame first.
    std::vector<Profile::Span> openSpans() const;
    // The address of a halfword slot of Profile::byAddress, and the slot of
    // an address in flash or RAM (SIZE_MAX elsewhere).
    static uint32_t slotAddress(size_t slot);
    static size_t slotOf(uint32_t address);
    static constexpr size_t CODE_SLOTS = chip::FLASH_SIZE / 2 + chip::RAM_SIZE / 2;

    // The instruction trace: while a sink is set, every instruction run is
    // handed to it, once, with the cycle count at which it began.
    struct TracedInstruction {
        uint64_t cycle;
        uint32_t pc;
    };
    void setInstructionTrace(InstructionSink* sink);
    // The same into a vector (for tests); nullptr: no trace.
    void setInstructionTrace(std::vector<TracedInstruction>* sink);
    void setInstructionTrace(std::nullptr_t) { setInstructionTrace(static_cast<InstructionSink*>(nullptr)); }

    // "function+0xNN" for a code address, "" outside the image's functions.
    std::string whereIs(uint32_t pc) const;

    // Debugging (emulator_debug.cpp). The firmware can be stopped at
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
    // Breakpoints at code addresses (flash or RAM), checked by the core: the
    // image is left alone. Watchpoints on RAM only.
    bool addBreakpoint(uint32_t address);
    bool removeBreakpoint(uint32_t address);
    bool addWatchpoint(WatchKind kind, uint32_t address, uint32_t length);
    bool removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length);
    void clearDebugPoints();
    // A break- or watchpoint set now is at the instruction about to run
    // (the kind, and the watchpoint reached, in `stop`): a run from a stop
    // here goes past it, a run arriving here would stop.
    bool pointHere(DebugStop& stop);
    // The core registers in this order: r0-r12, sp, lr, pc, xPSR, msp, psp,
    // primask, control.
    static constexpr int CORE_REGISTERS = 21;
    uint32_t coreRegister(int n) const;
    void setCoreRegister(int n, uint32_t value);
    // Flash and RAM only (peripherals are not read here: reads have
    // effects); false when a byte is outside them. A write to flash changes
    // what runs, as a write to RAM does.
    bool debugRead(uint32_t address, uint8_t* out, uint32_t size) const;
    bool debugWrite(uint32_t address, const uint8_t* data, uint32_t size);
    // The chip's reset, as the debugger asks for it.
    void debugReset();
    // True while a pass has begun and not ended (stopped inside it).
    bool inPass() const { return passRunning_; }
    // Passes ended so far, and the cycle count when the latest one began.
    uint64_t passesEnded() const { return passesEnded_; }
    uint64_t passStartCycles() const { return passStartCycles_; }
    // The cycles the pass under way has run; 0 between passes (the next one
    // begins with the next run), however the machine got there.
    uint64_t cyclesIntoPass() const { return passRunning_ ? cycles_ - passStartCycles_ : 0; }

    // Snapshots (emulator_state.cpp). saveState appends the chip's whole
    // state to `out`: the core's registers and mode, RAM, every peripheral,
    // the GPIO block's bus lines, the cycle and instruction counts and the
    // pass's progress (flash only when a debugger wrote to it); not the
    // profile, which goes on from the restored moment. About 33 KB; the panel is outside the chip and saved on
    // its own (Panel::saveState). Breakpoints, watchpoints and the
    // instruction trace's sink belong to whoever set them and stay.
    // loadState restores such a snapshot of this image's emulator, after
    // which the run goes on exactly as from the moment it was saved; false
    // with one line, and nothing changed, when the bytes are not one.
    void saveState(std::vector<uint8_t>& out) const;
    bool loadState(const uint8_t* data, size_t size, std::string& error);

    // Semihosting (emulator_semihosting.cpp): its state, which the machine
    // saves and loads beside the chip's; and the end a semihosting exit
    // made (the run then stays stopped, as after a fault).
    Semihosting& semihosting() { return semihosting_; }
    struct Exit {
        bool exited = false;
        int status = 0;
        std::string line;  // empty for an application's plain exit
    };
    const Exit& exit() const { return exit_; }

private:
    Emulator(const ElfImage& image, Chip& chip, const EmulatorConfig& config);
    void systemReset();

    // The instruction loop (core.cpp): runs until a pass ends, a debug
    // stop or a fault.
    void execute();
    // execute(), entered again after a fault taken as a HardFault.
    void runCore();
    // `fuse`: the slot may become a run of instructions done as one.
    Instr& decodedAt(uint32_t pc, bool fuse = true);
    void fuse(uint32_t pc, Instr& head);

    // Chains of pixels (core_chain.cpp): from a Pixel run, the runs after it
    // in groups of the same width, each group followed by the STMIA of its
    // results, all with the same registers but the results' and the same
    // shift amounts. The head's slot becomes a PixelChain whose `n` is the
    // chain's index here; the other slots stay as they are, so that the
    // chain can stop at any of its pixels and go on from there run by run.
    struct PixelChain {
        uint32_t head = 0, end = 0;  // the chain's instructions: [head, end)
        uint32_t limit = UINT32_MAX; // the RAM line holding no code yet that ended it
        uint32_t groups = 0;         // groups of `width` pixels and an STMIA
        uint8_t width = 0, tail = 0; // pixels per group; pixels after the last group (the first `tail` of a group)
        uint8_t o[8] = {};           // each pixel's result register, in the group's order (ascending)
        uint8_t u = 0, v = 0, t = 0, p = 0, du = 0, dv = 0, base = 0;
        uint8_t a = 0, b = 0, c = 0, d = 0;  // LSRS o, v, #a; LSLS o, o, #b; LSRS t, u, #c; LSLS t, t, #d
        uint8_t headCost = 0;        // the head's first instruction run straight
        uint8_t headExtra = 0;       // its Pixel's `n`, should the chain go
        uint32_t pixelCycles = 0;    // run straight, its texel read from flash
        uint32_t groupCycles[2] = {};  // the same for the even groups and the odd ones
        bool pending = false;        // not made: its first group reaches the line `limit`
    };
    static constexpr uint32_t MAX_CHAINS = 255;
    // After fuse made a Pixel run at `pc`: the chain that starts there, if any.
    void chainPixels(uint32_t pc);
    void buildChain(uint32_t pc, Instr& head, uint32_t index);
    // A RAM line now holds code: the chains it stopped grow over it.
    void chainsReachLine(uint32_t line);
    // The chains whose instructions read a halfword in [from, to) go.
    void dropChains(uint32_t from, uint32_t to);
    bool chainLive(uint32_t index) const;
    // The decoded slot of the halfword at `address` (nullptr: neither flash nor RAM).
    Instr* codeSlot(uint32_t address);
    // Runs the chain of the head `in` from the loop's cycles and count: the
    // PC to go on at, its dispatch still to come, with the cycles, count and
    // flags there (`pc` 0: nothing done, the head runs as it is). Taken and
    // given by value, so that the loop's own locals stay in registers.
    struct ChainEnd {
        uint32_t pc = 0;
        uint64_t cycles = 0, count = 0, nz = 0;
        uint32_t c = 0, v = 0;
    };
    ChainEnd runPixelChain(const Instr& in, uint64_t cycles, uint64_t count);
    std::vector<PixelChain> chains_;
    bool chaining_ = false;  // a chain is being built (its decodings make no chain of their own)
    // At an instruction boundary where an event is due; true when the run
    // stops there.
    bool boundary();
    bool atHook(uint32_t pc);
    void refreshEvents();
    void startRun();
    void catchUp(uint64_t now);
    void sleepUntilWoken();
    bool wakes();
    // The cycle in [first, last] at which SysTick's zero pends an interrupt
    // that preempts the code running, or 0: an LDM, STM, PUSH or POP whose
    // accesses fall in those cycles is abandoned there.
    uint64_t abandonAt(uint64_t first, uint64_t last) const;

    // The accesses the core's inline paths (flash, RAM, GPIO) leave to the
    // peripherals; false after a fault. `now` is the access's cycle.
    bool slowLoad(uint32_t address, unsigned size, uint64_t now, uint32_t& value);
    bool slowStore(uint32_t address, unsigned size, uint32_t value, uint64_t now);
    void ramWritten(uint32_t offset, unsigned size);
    void dropDecodings(uint32_t address, uint32_t size);

    // Chains of LCD bus writes (bus_chain.cpp): Strobe runs that follow
    // one another in one memory, each word's after the last with at most
    // one instruction between them (a shift, move, add or subtract with an
    // immediate, or an LDM), the three stores through the same registers
    // and offsets throughout and nothing between them writing those. The
    // first run's slot becomes BusChain; the core does the chain's words in
    // one native loop where nothing can happen inside them (core.cpp), else
    // the first run as it is. A chain is decoded state, not saved.
    struct BusChain {
        static constexpr uint32_t MAX_WORDS = Board::CHAIN_WORDS;
        static constexpr uint8_t NO_REGISTER = 0xFF;
        uint32_t start = 0, end = 0;  // its instructions' addresses, [start, end)
        uint8_t dataBase = 0, fellBase = 0, fellValue = 0, roseBase = 0, roseValue = 0;
        uint32_t dataOffset = 0, fellOffset = 0, roseOffset = 0;
        // The register its LDMs load from (NO_REGISTER: none) and the bytes
        // they read from it in all.
        uint8_t loadBase = NO_REGISTER;
        uint32_t loadBytes = 0;
        struct Word {
            Instr gap;          // before its first store (Op::Undecoded: none)
            Instr slot;         // between WR low and WR high
            uint8_t data = 0;   // the register its first store writes to the data lines
            // Through this word: the instructions run (the first one's
            // included), the cycles from the chain's start at its end and at
            // the boundary before its last store; the address after it.
            uint32_t instructions = 0, end = 0, lastBoundary = 0, next = 0;
        };
        std::vector<Word> words;
        std::vector<Board::ChainWord> times;  // each word's bus changes
        Board::ChainLimits within;
    };
    std::vector<BusChain> busChains_;  // by start; no two share an instruction
    void linkBusChain(uint32_t pc);
    struct ChainFlags {
        uint64_t nz;
        uint32_t c, v;
    };
    ChainFlags chainRegisters(const BusChain& ch, uint32_t n, uint32_t* values, ChainFlags flags);
    uint32_t buildBusChain(uint32_t first);
    std::vector<BusChain>::iterator eraseBusChain(std::vector<BusChain>::iterator c, bool keepHead);
    void dropBusChains(uint32_t from, uint32_t to);
    void forgetBusChains(bool inFlashToo);
    bool busWriteAt(uint32_t address);
    uint32_t nextBusWord(uint32_t after);
    uint32_t previousBusWord(uint32_t head);
    BusChain* busChainHolding(uint32_t address);
    const BusChain* busChainAt(uint32_t head) const {
        const auto c = std::lower_bound(busChains_.begin(), busChains_.end(), head,
                                        [](const BusChain& b, uint32_t a) { return b.start < a; });
        return c != busChains_.end() && c->start == head ? &*c : nullptr;
    }

    // Exceptions (core_exceptions.cpp).
    int executionPriority() const;
    // The same without exception `leaving` active, and with or without
    // PRIMASK (WFI wakes on what would preempt were PRIMASK clear).
    int executionPriority(int leaving, bool withPrimask) const;
    bool tailChain(int exc, uint32_t excReturn, uint32_t returnPc, uint64_t returnStart);
    bool handlerOf(int exc, uint32_t slot, uint32_t& vector);
    void startHandler(int exc, uint32_t vector, uint64_t cycles);
    uint64_t entryCycles(uint32_t vectorSlot, uint64_t base) const;
    bool enterException(int exc);
    bool exceptionReturn(uint32_t excReturn);
    bool branchWritePc(uint32_t target, bool exchange);
    uint32_t xpsr() const;
    void setXpsrFlags(uint32_t value);
    void selectStack(bool process);

    static constexpr uint32_t SEMIHOSTING_BKPT = 0xAB;
    // The semihosting operation of the BKPT about to finish (r_ in sync);
    // false when it ends the run.
    bool semihostingCall();
    Semihosting semihosting_;
    Exit exit_;

    // Records the fault at the PC of the instruction running and stops.
    void fault(const std::string& what);
    void faultAt(const std::string& what, uint32_t address);
    // With faultsTakeHandler: a fault the chip takes as a HardFault is
    // pended as one (true), or locks the core up in the HardFault handler.
    bool takenAsHardFault(const std::string& what);
    // A BX, BLX or POP {pc} to an even address: EPSR.T clear, which faults.
    void branchToArmState(uint32_t target);
    void lockUp();

    const ElfImage& image_;
    Chip& chip_;
    EmulatorConfig config_;
    uint32_t initialSp_ = 0;
    uint32_t stackBottom_ = 0;

    // The core.
    uint32_t r_[16] = {};  // r13 the stack pointer in use, r15 the PC of the instruction to run
    uint32_t n_ = 0, z_ = 0, c_ = 0, v_ = 0;
    uint32_t otherSp_ = 0;  // the stack pointer not in use (PSP while MSP is, and back)
    uint32_t primask_ = 0, control_ = 0, ipsr_ = 0;
    bool eventRegister_ = false, sleeping_ = false;
    bool sleepOnEvent_ = false;  // asleep in WFE (else in WFI)
    bool faultTaken_ = false;    // the loop stopped for a fault taken as a HardFault
    bool thumbCleared_ = false;  // the HardFault pending stacks an xPSR with T clear
    // The instruction abandoned for an interrupt, which runs again from its
    // start: at the pass's address that is still the same entry.
    uint32_t restarted_ = UINT32_MAX;
    // The target of the latest change of flow: an instruction arrived at so
    // has its first word fetched anew.
    uint32_t lastTarget_ = UINT32_MAX;
    // Decoded, by halfword: flash, a slot past its end, RAM, a slot past its
    // end (the two slots fault: running straight off the end of a memory
    // fetches nothing).
    static constexpr uint32_t RAM_SLOTS = chip::FLASH_SIZE / 2 + 1;
    static constexpr uint32_t ALL_SLOTS = RAM_SLOTS + chip::RAM_SIZE / 2 + 1;
    // The memories are arrays of the object itself, so that the loop
    // reaches them from `this` with no pointer of its own to keep.
    uint8_t flash_[chip::FLASH_SIZE];
    bool flashWritten_ = false;  // a debugger wrote to flash: it may differ from the image
    uint8_t ram_[chip::RAM_SIZE];
    Instr code_[ALL_SLOTS];
    uint8_t ramDecoded_[chip::RAM_SIZE / 2];  // per RAM halfword: a decoding reads it
    // Per 64-byte line of RAM: code was decoded there since the reset (kept
    // when the decodings are dropped, so that a plain line is surely plain).
    static constexpr uint32_t RAM_LINE = 64;
    static constexpr uint32_t PIXEL_RUN = 8;
    uint8_t ramCodeLines_[chip::RAM_SIZE / RAM_LINE];
    std::vector<uint32_t> hooks_;              // addresses whose decoding is a Hook, sorted

    // Time and events.
    uint64_t cycles_ = 0, instructions_ = 0, resetCycle_ = 0;
    uint64_t nextEvent_ = 0;  // the loop calls boundary() once cycles_ reaches it
    uint64_t due_ = 0;  // with every instruction at the boundary: the next event refreshEvents saw
    uint64_t deadline_ = UINT64_MAX, nextPoll_ = 0, sliceEnd_ = UINT64_MAX;
    uint32_t resetsInPass_ = 0;
    bool passOpen_ = false, passRunning_ = false;
    uint64_t passesEnded_ = 0, passStartCycles_ = 0;
    uint64_t passEnd_ = UINT64_MAX;  // the running slice's end (sliceCycles)
    void sliceFrom(uint64_t now);
    std::string fault_;
    uint32_t faultPc_ = 0;

    // Profile (emulator_profile.cpp) and trace.
    struct Frame {
        uint32_t node, function, returnTo;
        uint64_t start;
        bool tail, exception;
    };
    enum class Flow : uint8_t { Straight, Call, Jump, Branch, ExceptionEntry };
    uint32_t functionAt(uint32_t pc);
    uint32_t childOf(uint32_t parent, uint32_t function, uint32_t site);
    void pushFrame(uint32_t function, uint32_t returnTo, uint32_t site, bool tail, bool exception);
    void popFrames(size_t keep);
    void followTo(uint32_t pc);
    void profileReset();
    void profileCharge();
    void profileFlush();
    void charge();
    void record(uint32_t pc);
    [[gnu::noinline]] void profileSample(uint64_t bus);
    void profileArrive(uint32_t pc);
    void profileRecord(uint32_t pc);
    void profileException(int exc);
    void profileRestored();
    Profile profile_;
    std::vector<Frame> frames_;
    std::unordered_map<uint64_t, uint32_t> children_;
    bool profileOn_ = false, excReturned_ = false;
    Flow flow_ = Flow::Straight;
    uint32_t flowPc_ = 0, flowSize_ = 0;
    size_t lastSlot_ = SIZE_MAX;
    uint64_t chargedCycles_ = 0, chargedInstructions_ = 0, chargedBus_ = 0, pendingFlash_ = 0;
    // The flash reads charged so far, and the charged counts as they were
    // when the frame on top last had its costs (and the total) brought up
    // to date: the top frame and the total take what was charged since
    // then in one step (profileFlush), not at every instruction.
    uint64_t chargedFlash_ = 0;
    // The panel whose bus writes are charged (the board's, which keeps it
    // for its whole life), known without the walk through the chip.
    const Panel* profilePanel_ = nullptr;
    Profile::Costs flushed_{};
    uint64_t nextSample_ = 0, sampledBus_ = 0;
    uint32_t fnLo_ = 1, fnHi_ = 0, fnIndex_ = 0;  // functionAt()'s latest answer
    InstructionSink* itrace_ = nullptr;
    struct VectorSink : InstructionSink {
        std::vector<TracedInstruction>* out = nullptr;
        void traced(uint64_t cycle, uint32_t pc) override { out->push_back({cycle, pc}); }
    } vectorSink_;

    // Debugging (emulator_debug.cpp).
    struct Watch {
        WatchKind kind;
        uint32_t address, length;
    };
    // The boundary looks at every instruction: stepping, watching,
    // profiling or tracing.
    bool everyInstruction() const {
        return (debugging_ && (stepping_ || !watches_.empty())) || itrace_ || config_.profile;
    }
    bool debugChecks(uint32_t pc);
    // The pass's start or a breakpoint at `pc` stops the run before it
    // (once: the instruction then runs, in the loop or after a resume).
    bool hookStops(uint32_t pc) {
        if (!std::binary_search(hooks_.begin(), hooks_.end(), pc))
            return false;
        if (!(skipHook_ == pc && skipCount_ == instructions_) && atHook(pc))
            return true;
        skipHook_ = pc;  // seen to here: the loop (or a resume after a stop) runs the instruction
        skipCount_ = instructions_;
        return false;
    }
    // debugChecks with a profile and nothing else looking at every
    // instruction (no debugger, no instruction trace).
    bool profileStep(uint32_t pc);
    // The same before a fused run's first instruction (emulator_profile.cpp):
    // RUN_EXACT when the run goes on one instruction at a time (the first
    // noted as profileStep notes it), RUN_WHOLE when the core is to do the
    // run in one step, charged as one when it ends (finishWholeRun,
    // finishRun). RUN_STOPS is profileStep's true, a stop before the
    // instruction; a fused run never begins at a hook, so profileRunStep
    // has none to stop at.
    // RUN_CHAIN: the head of a pixel or bus chain, which the core is to
    // run as a chain (runPixelChainProfiled, runBusChainProfiled), charged
    // as one when it ends (finishChain).
    enum RunStep : int { RUN_EXACT = 0, RUN_STOPS = 1, RUN_WHOLE = 2, RUN_CHAIN = 3 };
    RunStep profileRunStep(uint32_t pc, const Instr& head);

    // Fused runs under the profile. A run done in one step is charged at
    // the next charge, to each of its instructions as the step-by-step
    // profile would have charged them: its costs come from the run's site
    // (the slots' costs, kept when the site is seen first) and the variant
    // it ran in (what its data-dependent instructions did), and whole runs
    // are only counted, per site and variant, and spread over the addresses
    // when the profile is read (profileSpread).
    // A variant: 3 bits of what the data-dependent instructions did, and
    // the first instruction arrived at by a change of flow (its fetch).
    static constexpr uint32_t RUN_VARIANTS = 16, RUN_VIA_BRANCH = 8;
    struct alignas(64) RunSite {
        uint64_t counts[RUN_VARIANTS] = {};  // whole runs with the costs counted, by variant
        uint64_t uncounted = 0;              // whole runs while the costs did not count
        uint64_t generation = 0;             // codeGeneration_ when the costs were taken
        uint32_t pc = 0;
        uint32_t rest = 0;                   // the cycles of the instructions after the head
        Op op = Op::Undecoded;
        uint8_t length = 0;
        uint8_t headCost[2] = {0, 0};
        uint8_t cost[LONGEST_FUSED] = {};    // of each instruction after the head
    };
    // Chains under the profile. A chain stops only between instructions,
    // having run a first part of its instructions, each once, with costs
    // its own fast path fixes: every texel read from flash (the flash wait
    // and one flash read), every store to the GPIO block a cycle short, one
    // bus write at each word's WR high, nothing else data-dependent. So a
    // run is counted by its length alone (and whether its head came by a
    // change of flow), and the counts are spread over the addresses when
    // the profile is read. The samples of the bus writes that fall at a
    // boundary inside a run are taken when it is charged, from the same
    // per-instruction sums.
    struct ChainSite {
        uint64_t generation = 0;  // codeGeneration_ when the costs were taken
        uint32_t pc = 0, end = 0, length = 0;
        Op op = Op::Undecoded;
        bool usable = false;      // its costs agree with the chain's own figures
        bool pending = false;     // counts not spread yet
        uint8_t headCost[2] = {0, 0};
        std::vector<uint32_t> cost;               // each instruction's cycles (the head's run straight)
        std::vector<uint8_t> flash, bus;          // each instruction's flash reads and bus writes
        std::vector<uint64_t> through;            // the cycles from the head's start through instruction j
        std::vector<uint32_t> flashThrough, busThrough;
        std::vector<uint64_t> ends, endsUncounted;  // runs by the instructions they ran (costs counted or not)
        uint64_t via = 0;                         // counted runs whose head came by a change of flow
    };
    struct PendingRun {
        bool on = false;
        bool viaBranch = false;
        uint32_t pc = 0;
        RunSite* site = nullptr;
        uint64_t cycles = 0, count = 0, bus = 0;  // the charged counts at its start
        ChainSite* chain = nullptr;        // a chain's run (its `site` then has no length)
    };
    RunSite& runSite(uint32_t pc, const Instr& head);
    RunSite& newRunSite(uint32_t pc, const Instr& head);
    void countWholeRun(RunSite& site, uint32_t variant, uint32_t flash, uint64_t bus);
    bool finishWholeRun();
    void finishRun(bool charging);
    void settleRun(uint32_t done, uint32_t variant);
    uint32_t runCosts(const RunSite& site, uint32_t variant, uint32_t i, uint64_t& flash, uint64_t& bus) const;
    void spreadSite(RunSite& site);
    void profileSpread();
    // The core left a run at the instruction at r_[15], its cost already
    // taken: what ran of the run is charged, and the instruction noted as
    // the step-by-step profile notes it.
    void profileRunBreak();
    PendingRun run_;
    // The panel's bus writes after each store of a run that is not its last.
    uint64_t runBus_[LONGEST_FUSED] = {};
    std::vector<RunSite> runSites_;
    std::vector<uint32_t> runSiteOf_;  // per code slot: its site's index + 1, or 0
    uint64_t codeGeneration_ = 1;      // moves on at every decoding

    ChainSite* chainSite(uint32_t pc, const Instr& head);
    void takeChainCosts(ChainSite& site, uint32_t pc, const Instr& head, uint32_t end);
    void finishChain(bool charging);
    void spreadChain(ChainSite& site);
    void sampleAt(uint64_t cycles, uint64_t bus);
    // The chain did nothing: its head runs as itself, noted as such.
    void profileChainRefused();
    ChainEnd runPixelChainProfiled(const Instr& in, uint64_t cycles, uint64_t count);
    ChainEnd runBusChainProfiled(uint32_t pc, uint64_t cycles, uint64_t count, uint64_t nz, uint32_t c, uint32_t v);
    ChainEnd pixelChainUpTo(const Instr& in, uint64_t cycles, uint64_t count, uint64_t next);
    std::vector<ChainSite> chainSites_;
    std::vector<uint32_t> chainSiteOf_;  // per code slot: its chain site's index + 1, or 0
    RunSite chainRunSite_;               // run_.site while a chain's run is pending (no length)
    bool watchReached(uint32_t pc, DebugStop& stop);
    void setHook(uint32_t address, bool on);
    void stopBefore(StopKind kind);
    std::vector<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    bool debugging_ = false, stepping_ = false;
    uint64_t stepInstructions_ = 0, exceptionsEntered_ = 0, stepExceptions_ = 0;
    // The hook at this PC was seen to for the instruction that runs as the
    // skipCount_-th (a resume from its breakpoint, or the boundary's check).
    uint32_t skipHook_ = UINT32_MAX;
    uint64_t skipCount_ = 0;
    uint64_t skipWatch_ = UINT64_MAX;  // the watchpoint stop of this instruction count was reported
    DebugStop stop_;
    bool stopped_ = false;  // a debug stop ended the run
    uint32_t breakpointStop_ = UINT32_MAX;  // the last stop was at this breakpoint
};

}  // namespace fwemu
