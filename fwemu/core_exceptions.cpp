// Exception entry and return of the Cortex-M0+ (ARMv6-M): the 8-word frame
// on the stack in use (aligned to 8 bytes, the alignment noted in the
// stacked xPSR), EXC_RETURN in LR, the handler on the main stack; a BX or
// POP of an EXC_RETURN value in Handler mode returns. A higher-priority
// interrupt that becomes pending while the frame is stacked takes the entry
// over (late arrival); a return with an exception pending that may run goes
// straight to it, the frame left in place (tail-chaining). What the
// architecture makes a HardFault at entry or return (a frame outside RAM, a
// bad EXC_RETURN, a stacked xPSR without the Thumb bit) stops the run with
// its line.
#include <string.h>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

constexpr uint32_t XPSR_THUMB = 1u << 24;
constexpr uint32_t XPSR_FRAME_ALIGNED = 1u << 9;
constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1, EXC_RETURN_THREAD_MSP = 0xFFFFFFF9,
                   EXC_RETURN_THREAD_PSP = 0xFFFFFFFD;
constexpr uint32_t CONTROL_SPSEL = 2;

// Entry: ARM's 15-cycle latency (the vector read from RAM), 2 more when
// the vector is read from flash. Of the 15, the first 8 stack the frame's
// eight words, one a cycle: an interrupt of higher priority pending in one
// of them takes the entry over. Return: 8 words unstacked and the pipeline
// refilled. Tail-chaining: the entry without its stacking, 15 - 8 = 7 (and
// the vector's flash wait), charged instead of the return. The first fetch
// of the code run next is charged with that code.
constexpr uint64_t ENTRY_CYCLES = 15;
constexpr uint64_t STACKING_CYCLES = 8;
constexpr uint64_t TAIL_CHAIN_CYCLES = ENTRY_CYCLES - STACKING_CYCLES;
constexpr uint64_t RETURN_CYCLES = 10;

bool frameInRam(int64_t start) { return start >= chip::RAM_BASE && start + 32 <= chip::RAM_END; }

}  // namespace

uint32_t Emulator::xpsr() const { return n_ << 31 | z_ << 30 | c_ << 29 | v_ << 28 | XPSR_THUMB | ipsr_; }

void Emulator::setXpsrFlags(uint32_t value) {
    n_ = value >> 31 & 1;
    z_ = value >> 30 & 1;
    c_ = value >> 29 & 1;
    v_ = value >> 28 & 1;
}

// Thread mode's choice of stack: the two stack pointers trade places.
void Emulator::selectStack(bool process) {
    if (process != bool(control_ & CONTROL_SPSEL))
        std::swap(r_[13], otherSp_);
    control_ = process ? control_ | CONTROL_SPSEL : control_ & ~CONTROL_SPSEL;
}

int Emulator::executionPriority() const { return executionPriority(0, true); }

int Emulator::executionPriority(int leaving, bool withPrimask) const {
    int p = 4;  // Thread mode, nothing masked: below every configurable priority
    for (uint64_t act = chip_.scs.activeSet() & ~(uint64_t{1} << leaving); act; act &= act - 1)
        p = std::min(p, chip_.scs.priority(__builtin_ctzll(act)));
    if (primask_ && withPrimask)
        p = std::min(p, 0);
    return p;
}

uint64_t Emulator::entryCycles(uint32_t vectorSlot, uint64_t base) const {
    return base + (chip::inFlash(vectorSlot) ? FLASH_WAIT_STATES : 0);
}

uint64_t Emulator::abandonAt(uint64_t first, uint64_t last) const {
    const uint64_t zero = chip_.scs.nextZero();
    if (zero < first || zero > last || !chip_.scs.tickInterrupts() ||
        chip_.scs.priority(EXC_SYSTICK) >= executionPriority())
        return 0;
    return zero;
}

// On the chip the branch completes with EPSR.T clear and the instruction at
// the target faults (INVSTATE): the HardFault stacks the target's address
// and an xPSR without the Thumb bit. Stopped, the run names the branch.
void Emulator::branchToArmState(uint32_t target) {
    if (config_.faultsTakeHandler && fault_.empty() && executionPriority() > -1) {
        r_[15] = target & ~1u;
        lastTarget_ = r_[15];
        thumbCleared_ = true;
        chip_.scs.pendHardFault();
        faultTaken_ = true;
        nextEvent_ = 0;
        return;
    }
    fault("branch to ARM state: HardFault");
}

// The vector of `exc` read from its slot: false, with the fault, when it
// names no Thumb handler.
bool Emulator::handlerOf(int exc, uint32_t slot, uint32_t& vector) {
    vector = readWord(slot);
    if (vector & 1)
        return true;
    faultAt("exception " + std::to_string(exc) + " has no Thumb handler in the vector table", slot);
    return false;
}

// The handler of `exc` begins at `vector`, `cycles` after the entry or the
// tail-chain began: the exception active, the core awake.
void Emulator::startHandler(int exc, uint32_t vector, uint64_t cycles) {
    ipsr_ = static_cast<uint32_t>(exc);
    chip_.scs.activate(exc);
    r_[15] = vector & ~1u;
    lastTarget_ = r_[15];
    sleeping_ = false;
    skipHook_ = UINT32_MAX;
    cycles_ += cycles;
    ++exceptionsEntered_;
}

bool Emulator::enterException(int exc) {
    // Late arrival: SysTick's zero in the stacking cycles, at a higher
    // priority, takes this entry; `exc` stays pending and is tail-chained
    // after SysTick's handler returns.
    if (const uint64_t zero = chip_.scs.nextZero();
        exc != EXC_SYSTICK && zero < cycles_ + STACKING_CYCLES && chip_.scs.tickInterrupts() &&
        chip_.scs.priority(EXC_SYSTICK) < chip_.scs.priority(exc)) {
        catchUp(zero);
        exc = EXC_SYSTICK;
    }
    const bool processStack = !ipsr_ && (control_ & CONTROL_SPSEL);
    // In 64 bits: a stack pointer near 0 must not wrap round to the top of
    // memory, nor one near the top to 0.
    int64_t start = int64_t{r_[13]} - 32;
    uint32_t stackedXpsr = xpsr();
    if (thumbCleared_ && exc == EXC_HARDFAULT) {
        stackedXpsr &= ~XPSR_THUMB;
        thumbCleared_ = false;
    }
    if (start & 4) {
        start -= 4;
        stackedXpsr |= XPSR_FRAME_ALIGNED;
    }
    const uint32_t frame = static_cast<uint32_t>(start);
    if (!frameInRam(start)) {
        faultAt("stack overflow: the exception frame falls outside RAM: HardFault", frame);
        return false;
    }
    const uint32_t slot = chip_.scs.vectorTable() + 4 * static_cast<uint32_t>(exc);
    uint32_t vector;
    if (!handlerOf(exc, slot, vector))
        return false;
    if (config_.profile)
        profileException(exc);
    const uint32_t stacked[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], r_[15], stackedXpsr};
    memcpy(&ram_[frame - chip::RAM_BASE], stacked, sizeof stacked);
    dropDecodings(frame, sizeof stacked);
    r_[14] = ipsr_ ? EXC_RETURN_HANDLER : processStack ? EXC_RETURN_THREAD_PSP : EXC_RETURN_THREAD_MSP;
    if (processStack) {
        // The handler runs on the main stack; the process stack keeps the frame.
        const uint32_t msp = otherSp_;
        otherSp_ = frame;
        r_[13] = msp;
    } else {
        r_[13] = frame;
    }
    control_ &= ~CONTROL_SPSEL;
    startHandler(exc, vector, entryCycles(slot, ENTRY_CYCLES));
    return true;
}

// The handler of `exc` entered from a return of EXC_RETURN `excReturn`,
// begun at `returnStart`, whose frame (returning to `returnPc`) stays.
bool Emulator::tailChain(int exc, uint32_t excReturn, uint32_t returnPc, uint64_t returnStart) {
    const uint32_t slot = chip_.scs.vectorTable() + 4 * static_cast<uint32_t>(exc);
    uint32_t vector;
    if (!handlerOf(exc, slot, vector))
        return false;
    // The return's cycles go to the handler that returned, the chain's to
    // the exception taken (as an entry's).
    cycles_ = returnStart;
    if (config_.profile) {
        // As the profile sees it: back to the frame's code, and the new
        // exception taken there.
        r_[15] = returnPc;
        profileException(exc);
    }
    r_[14] = excReturn;
    startHandler(exc, vector, entryCycles(slot, TAIL_CHAIN_CYCLES));
    nextEvent_ = 0;
    return true;
}

bool Emulator::exceptionReturn(uint32_t excReturn) {
    const uint64_t start = cycles_;
    cycles_ += RETURN_CYCLES;
    excReturned_ = true;  // the profile's stack pops to the exception's frame
    if (excReturn != EXC_RETURN_HANDLER && excReturn != EXC_RETURN_THREAD_MSP && excReturn != EXC_RETURN_THREAD_PSP) {
        faultAt("exception return with an invalid EXC_RETURN value: HardFault", excReturn);
        return false;
    }
    const int exc = static_cast<int>(ipsr_);
    const bool toThread = excReturn != EXC_RETURN_HANDLER;
    const bool others = (chip_.scs.activeSet() & ~(uint64_t{1} << exc)) != 0;
    if (toThread == others) {
        faultAt(toThread ? "exception return to Thread mode with another exception active: HardFault"
                         : "exception return to Handler mode with no other exception active: HardFault",
                excReturn);
        return false;
    }
    const bool processStack = excReturn == EXC_RETURN_THREAD_PSP;
    const uint32_t sp = processStack ? otherSp_ : r_[13];
    if (!frameInRam(sp)) {
        faultAt("exception return with the stack outside RAM", sp);
        return false;
    }
    uint32_t f[8];
    memcpy(f, &ram_[sp - chip::RAM_BASE], sizeof f);
    if (!(f[7] & XPSR_THUMB)) {
        faultAt("exception return to a frame whose xPSR has the Thumb bit clear: HardFault", sp + 28);
        return false;
    }
    const uint32_t stackedIpsr = f[7] & 0x3F;
    if ((stackedIpsr == 0) != toThread) {
        faultAt("exception return to a frame of the other mode: HardFault", sp + 28);
        return false;
    }
    eventRegister_ = true;  // every exception return is an event for WFE
    // Something pending that may preempt the code returned to is taken
    // straight away: the frame stays as it is, the registers as the handler
    // left them.
    if (const int next = chip_.scs.takeable(executionPriority(exc, true))) {
        chip_.scs.deactivate(exc, static_cast<int>(stackedIpsr));
        return tailChain(next, excReturn, f[6] & ~1u, start);
    }
    const uint32_t newSp = sp + 32 + ((f[7] & XPSR_FRAME_ALIGNED) ? 4 : 0);
    r_[0] = f[0];
    r_[1] = f[1];
    r_[2] = f[2];
    r_[3] = f[3];
    r_[12] = f[4];
    r_[14] = f[5];
    setXpsrFlags(f[7]);
    ipsr_ = stackedIpsr;
    chip_.scs.deactivate(exc, static_cast<int>(ipsr_));
    if (processStack) {
        otherSp_ = newSp;
        selectStack(true);
    } else {
        r_[13] = newSp;
    }
    r_[15] = f[6] & ~1u;
    lastTarget_ = r_[15];
    nextEvent_ = 0;  // what is pending may be taken now
    return true;
}

}  // namespace fwemu
