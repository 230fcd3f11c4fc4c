// Snapshots of the chip: every model writes its fields in a fixed order and
// reads them back in the same order (the peripherals through the chip's
// window table, each saving its own). A bad snapshot leaves the running
// chip as it was.
//
// What is derived is not saved: the decoded instructions in RAM are dropped
// on a restore (decoded again as they run), flash's are kept unless the
// flash itself changes. Nor is what the run measures (the profile).
#include <string.h>

#include <algorithm>

#include "fwemu/emulator.h"
#include "panel/state_stream.h"

namespace fwemu {
namespace {

// The snapshot's first bytes, and the layout's version: a snapshot of
// another layout is refused rather than misread.
constexpr uint32_t EMULATOR_STATE_TAG = 0x31455746;  // "FWE1"
// 3: the sleep's kind (WFI or WFE), a HardFault pending (and whether it
// stacks the Thumb bit clear), SEVONPEND's event and the instruction an
// interrupt abandoned.
constexpr uint32_t EMULATOR_STATE_LAYOUT = 3;

}  // namespace

void SystemControl::saveState(StateWriter& w) const {
    w.flag(enabled_);
    w.flag(tickint_);
    w.flag(countFlag_);
    w.put(csrSource_);
    w.put(reload_);
    w.put(stoppedValue_);
    w.put(zeroAt_);
    w.put(zeroShownAt_);
    w.flag(sysTickPending_);
    w.flag(svcPending_);
    w.flag(pendSvPending_);
    w.flag(hardFaultPending_);
    w.flag(event_);
    w.put(enabledIrqs_);
    w.put(pending_);
    for (uint32_t p : ipr_)
        w.put(p);
    w.put(vtor_);
    w.put(scr_);
    w.put(shpr2_);
    w.put(shpr3_);
    w.put(active_);
    w.put<int32_t>(current_);
    w.flag(resetRequested_);
}

void SystemControl::loadState(StateReader& r) {
    enabled_ = r.flag();
    tickint_ = r.flag();
    countFlag_ = r.flag();
    r.get(csrSource_);
    r.get(reload_);
    r.get(stoppedValue_);
    r.get(zeroAt_);
    r.get(zeroShownAt_);
    sysTickPending_ = r.flag();
    svcPending_ = r.flag();
    pendSvPending_ = r.flag();
    hardFaultPending_ = r.flag();
    event_ = r.flag();
    r.get(enabledIrqs_);
    r.get(pending_);
    for (uint32_t& p : ipr_)
        r.get(p);
    r.get(vtor_);
    r.get(scr_);
    r.get(shpr2_);
    r.get(shpr3_);
    r.get(active_);
    current_ = r.get<int32_t>();
    resetRequested_ = r.flag();
    if (reload_ > 0x00FFFFFF || stoppedValue_ > 0x00FFFFFF)
        r.fail("a SysTick value wider than its 24-bit counter");
    // The exception shown active (ICSR's VECTACTIVE) is IPSR's six bits; the
    // active set only ever holds exceptions the core has taken.
    if (current_ < 0 || current_ > 0x3F || (active_ & ~EXCEPTION_SET))
        r.fail("an exception number the core does not have");
    if (scr_ & ~SCR_SEVONPEND)
        r.fail("a sleep setting the model does not have (SCR)");
}

void PinInterrupts::saveState(StateWriter& w) const {
    for (uint32_t s : select_)
        w.put(s);
    w.put(isel_);
    w.put(ienr_);
    w.put(ienf_);
    w.put(rise_);
    w.put(fall_);
}

void PinInterrupts::loadState(StateReader& r) {
    for (uint32_t& s : select_) {
        r.get(s);
        if (s > 0x3F)
            r.fail("a pin interrupt's selection wider than its field");
    }
    r.get(isel_);
    r.get(ienr_);
    r.get(ienf_);
    r.get(rise_);
    r.get(fall_);
}

void Gpio::saveState(StateWriter& w) const {
    for (int p = 0; p < PORTS; ++p) {
        w.put(out_[p]);
        w.put(dir_[p]);
        w.put(mask_[p]);
        w.put(in_[p]);
    }
    board_->saveState(w);
}

void Board::saveState(StateWriter& w) const {
    w.flag(wrHigh_);
    w.flag(cd_);
    w.put(data_);
    for (uint64_t t : {fellAt_, roseAt_, cdAt_, dataAt_, lowSince_})
        w.put(t);
    for (const Narrowest* n : {&low_, &high_, &period_}) {
        w.put(n->cycles);
        w.put(n->pc);
    }
}

void Gpio::loadState(StateReader& r, Board& board) {
    for (int p = 0; p < PORTS; ++p) {
        r.get(out_[p]);
        r.get(dir_[p]);
        r.get(mask_[p]);
        r.get(in_[p]);
        settle(p);
    }
    board.loadState(r);
}

void Board::loadState(StateReader& r) {
    wrHigh_ = r.flag();
    cd_ = r.flag();
    r.get(data_);
    for (uint64_t* t : {&fellAt_, &roseAt_, &cdAt_, &dataAt_, &lowSince_})
        r.get(*t);
    for (Narrowest* n : {&low_, &high_, &period_}) {
        r.get(n->cycles);
        r.get(n->pc);
    }
    limitsChanged();
}

void Emulator::saveState(std::vector<uint8_t>& out) const {
    out.reserve(out.size() + sizeof ram_ + sizeof ramCodeLines_ + (flashWritten_ ? sizeof flash_ : 0) + 2048);
    StateWriter w(out);
    w.put(EMULATOR_STATE_TAG);
    w.put(EMULATOR_STATE_LAYOUT);
    // The core.
    for (uint32_t v : r_)
        w.put(v);
    for (uint32_t v : {n_, z_, c_, v_, otherSp_, primask_, control_, ipsr_, lastTarget_})
        w.put(v);
    w.flag(eventRegister_);
    w.flag(sleeping_);
    w.flag(sleepOnEvent_);
    w.flag(thumbCleared_);
    // Memory: RAM always, flash when it may differ from the image.
    w.bytes(ram_, sizeof ram_);
    w.bytes(ramCodeLines_, sizeof ramCodeLines_);
    w.flag(flashWritten_);
    if (flashWritten_)
        w.bytes(flash_, sizeof flash_);
    // Time, and the pass's progress.
    for (uint64_t v : {cycles_, instructions_, resetCycle_, deadline_, nextPoll_, passesEnded_, passStartCycles_})
        w.put(v);
    w.put(resetsInPass_);
    w.flag(passOpen_);
    w.flag(passRunning_);
    w.put<uint32_t>(static_cast<uint32_t>(fault_.size()));
    w.bytes(fault_.data(), fault_.size());
    w.put(faultPc_);
    // The debugger's place in the instruction stream (its break- and
    // watchpoints are its own).
    for (uint64_t v : {stepInstructions_, exceptionsEntered_, stepExceptions_, skipCount_, skipWatch_})
        w.put(v);
    w.put(skipHook_);
    w.put(breakpointStop_);
    w.put(restarted_);
    // The peripherals.
    chip_.gpio.saveState(w);
    chip_.saveState(w);  // the rest, through the chip's window table
    w.put(chip_.instructionAddress);
}

bool Emulator::loadState(const uint8_t* data, size_t size, std::string& error) {
    StateReader r(data, size);
    if (r.get<uint32_t>() != EMULATOR_STATE_TAG || r.get<uint32_t>() != EMULATOR_STATE_LAYOUT) {
        error = "not a snapshot of this emulator's layout";
        return false;
    }
    // The core's fields into locals first: nothing changes until the whole
    // snapshot has been read and found sound.
    uint32_t regs[16];
    for (uint32_t& v : regs)
        r.get(v);
    uint32_t core[9];
    for (uint32_t& v : core)
        r.get(v);
    const bool eventRegister = r.flag(), sleeping = r.flag(), sleepOnEvent = r.flag(), thumbCleared = r.flag();
    const uint8_t* ram = r.take(sizeof ram_);
    const uint8_t* codeLines = r.take(sizeof ramCodeLines_);
    const bool flashWritten = r.flag();
    const uint8_t* flash = flashWritten ? r.take(sizeof flash_) : nullptr;
    uint64_t times[7];
    for (uint64_t& v : times)
        r.get(v);
    const uint32_t resetsInPass = r.get<uint32_t>();
    const bool passOpen = r.flag(), passRunning = r.flag();
    const uint32_t faultLength = r.get<uint32_t>();
    const uint8_t* faultText = faultLength <= 1000 ? r.take(faultLength) : nullptr;
    if (faultLength > 1000)
        r.fail("a fault line too long");
    const uint32_t faultPc = r.get<uint32_t>();
    uint64_t debug[5];
    for (uint64_t& v : debug)
        r.get(v);
    const uint32_t skipHook = r.get<uint32_t>(), breakpointStop = r.get<uint32_t>();
    const uint32_t restarted = r.get<uint32_t>();
    // IPSR is the six bits an exception return takes from its frame, which
    // the firmware may have written: any of them, as a run may reach it.
    if (core[7] > 0x3F || (core[6] & ~2u))  // IPSR, CONTROL
        r.fail("a core mode the core does not have");
    // cycles, instructions, reset, deadline, poll, passes, pass start
    // The PC is always halfword aligned (a branch drops bit 0), the stack
    // pointers word aligned.
    if ((regs[15] & 1) || (regs[13] & 3) || (core[4] & 3))
        r.fail("a PC or stack pointer the core cannot hold");
    // cycles, instructions, reset, deadline, poll, passes, pass start: every
    // instruction and every pass takes a cycle at least.
    if (times[0] >= MAX_STATE_CYCLES || times[1] > times[0] || times[2] > times[0] || times[5] > times[0] ||
        times[6] > times[0])
        r.fail("cycle counts that do not hold together");
    if (resetsInPass > RESETS_PER_PASS + 1)  // one past it ends the pass
        r.fail("more resets in a pass than a pass runs");

    // The GPIO block (the fast path's) into a copy of the running one with
    // the board (which keep their wiring: the panel); the rest through the
    // chip's window table into the running ones, which go back to what
    // they held if the snapshot is bad.
    Gpio gpio = chip_.gpio;
    Board board = chip_.board;
    gpio.loadState(r, board);
    const std::vector<uint8_t> before = chip_.loadState(r);
    const uint32_t instructionAddress = r.get<uint32_t>();
    // A running SysTick reaches 0 within one period of its 24-bit counter.
    const uint64_t nextZero = chip_.scs.nextZero();
    if (nextZero != UINT64_MAX && nextZero > times[0] + (uint64_t{1} << 24) + 1)
        r.fail("a SysTick zero further off than its counter reaches");
    if (r.ok() && r.left() != 0)
        r.fail("bytes past the snapshot's end");
    if (!r.ok()) {
        chip_.restoreState(before);
        error = "bad emulator snapshot: " + r.error();
        return false;
    }

    // Sound: everything changes at once.
    std::copy(std::begin(regs), std::end(regs), r_);
    n_ = core[0];
    z_ = core[1];
    c_ = core[2];
    v_ = core[3];
    otherSp_ = core[4];
    primask_ = core[5];
    control_ = core[6];
    ipsr_ = core[7];
    lastTarget_ = core[8];
    eventRegister_ = eventRegister;
    sleeping_ = sleeping;
    sleepOnEvent_ = sleepOnEvent;
    thumbCleared_ = thumbCleared;
    memcpy(ram_, ram, sizeof ram_);
    // RAM's decodings go: the code there is decoded again as it runs. The
    // lines that held code keep saying so (a superset is safe).
    std::fill(code_ + RAM_SLOTS, code_ + ALL_SLOTS - 1, Instr{});
    memset(ramDecoded_, 0, sizeof ramDecoded_);
    forgetBusChains(false);
    for (size_t i = 0; i < sizeof ramCodeLines_; ++i)
        ramCodeLines_[i] |= codeLines[i];
    if (flashWritten || flashWritten_) {
        // Flash as the snapshot had it (the image's, unless a debugger had
        // written to it), and its decodings with it.
        if (flash)
            memcpy(flash_, flash, sizeof flash_);
        else {
            memset(flash_, 0xFF, sizeof flash_);
            memcpy(flash_, image_.flash().data(), std::min(image_.flash().size(), sizeof flash_));
        }
        std::fill(code_, code_ + RAM_SLOTS - 1, Instr{});
        forgetBusChains(true);
        flashWritten_ = flashWritten;
    }
    cycles_ = times[0];
    instructions_ = times[1];
    resetCycle_ = times[2];
    // The pass's budget and the stop flag's polls as this emulator has
    // them: no snapshot makes a pass run on for ever (one of this
    // configuration's has them no later already).
    deadline_ = std::min(times[3], cycles_ + std::max<uint64_t>(config_.passBudget, 1));
    nextPoll_ = std::min(times[4], cycles_ + STOP_POLL_CYCLES);
    passesEnded_ = times[5];
    passStartCycles_ = times[6];
    resetsInPass_ = resetsInPass;
    passOpen_ = passOpen;
    passRunning_ = passRunning;
    if (passRunning_)
        sliceFrom(passStartCycles_);
    else
        passEnd_ = UINT64_MAX;
    fault_.assign(reinterpret_cast<const char*>(faultText), faultLength);
    faultPc_ = faultPc;
    stepInstructions_ = debug[0];
    exceptionsEntered_ = debug[1];
    stepExceptions_ = debug[2];
    skipCount_ = debug[3];
    skipWatch_ = debug[4];
    skipHook_ = skipHook;
    breakpointStop_ = breakpointStop;
    restarted_ = restarted;
    chip_.board = board;
    chip_.gpio = gpio;
    chip_.instructionAddress = instructionAddress;
    stopped_ = false;
    nextEvent_ = 0;  // the loop looks at everything again before the next instruction
    if (config_.profile)
        profileRestored();
    return true;
}

// The profile is what the run measured, not the chip's state: it goes on
// from the restored moment, charging nothing for the jump in time, its call
// stack begun again at the restored PC.
void Emulator::profileRestored() {
    profileFlush();
    frames_.clear();
    chargedCycles_ = cycles_;
    chargedInstructions_ = instructions_;
    chargedBus_ = sampledBus_ = chip_.gpio.panel().writes();
    pendingFlash_ = 0;
    nextSample_ = cycles_;
    lastSlot_ = SIZE_MAX;
    flow_ = Flow::Straight;
    excReturned_ = false;
    flushed_ = {chargedCycles_, chargedInstructions_, chargedFlash_, chargedBus_};
    pushFrame(functionAt(r_[15]), UINT32_MAX, 0, false, false);
}

}  // namespace fwemu
