#include "machines/reverse_debugger.h"

#include <stdio.h>

#include <algorithm>

namespace machines {
using namespace fwemu;

ReverseDebugger::ReverseDebugger(FirmwareMachine& machine)
    : m_(machine), emulator_(machine.emulator()),
      target_(machine.emulator(), machine.chip(), [this] { return emulator_.cycles(); },
              DebugTarget::History{[this] { edited_ = true; }, [this] { return describeHistory(); }}) {
    m_.addObserver(this);
}

ReverseDebugger::~ReverseDebugger() { m_.removeObserver(this); }

// A pass that the history has seen begin begins again with the buttons it
// had then, and is not traced or profiled again.
bool ReverseDebugger::passReplayed(uint64_t pass, ButtonSet& held) { return history_.buttons(pass, held); }

void ReverseDebugger::passBegins(uint64_t pass, ButtonSet held) {
    if (!history_.empty())
        history_.recordButtons(pass, held);
}

// A debugger's history was of another run: the next one begins here.
void ReverseDebugger::stateLoaded() {
    history_.clear();
    presentState_.clear();
    edited_ = false;
}

// The client has gone: back to the moment the run had reached, if it
// looked at the past, and its history goes with it.
void ReverseDebugger::release() {
    emulator_.clearDebugPoints();
    if (!edited_ && emulator_.cycles() < present_ && !presentState_.empty())
        m_.restore(presentState_);
    edited_ = false;
    history_.clear();
    presentState_.clear();
    m_.setReplaying(false);
}

// A run forward. Behind the present it replays what ran before (the
// passes' buttons as they were, nothing sent or traced again, pass ends
// not reported again) up to the present, and goes on from there; at an
// edit of the debugger's it takes the edited state. In the present it
// takes a checkpoint every DebugHistory::INTERVAL cycles.
Debuggable::Slice ReverseDebugger::debugRun(bool step, bool resume, uint64_t cycles) {
    beginHistory();
    const uint64_t end = cycles ? emulator_.cycles() + cycles : UINT64_MAX;
    for (bool first = true;; first = false) {
        const uint64_t now = emulator_.cycles();
        const bool past = now < present_;
        uint64_t until = end;
        if (past) {
            until = std::min(until, present_);
            if (const DebugHistory::Checkpoint* edit = history_.editAfter(now))
                until = std::min(until, edit->cycles);
        } else {
            if (now >= nextCheckpoint_)
                checkpoint(false);
            until = std::min(until, nextCheckpoint_);
        }
        m_.setReplaying(past);
        std::string fault;
        const Emulator::DebugStop stop = m_.advance(step, resume && first, until - now, fault);
        const uint64_t at = emulator_.cycles();
        if (!past && at > present_) {
            present_ = at;
            presentState_.clear();
        }
        Slice s;
        switch (stop.kind) {
        case Emulator::StopKind::PassEnded:
            if (m_.passCount() <= reported_)
                continue;  // reported when it first ended
            reported_ = m_.passCount();
            s.passEnded = true;
            return s;
        case Emulator::StopKind::SliceEnded:
            if (past) {
                const DebugHistory::Checkpoint* edit = history_.before(at, true);
                if (edit && edit->edit && edit->cycles == at) {
                    m_.restore(edit->state);
                    if (step)
                        return stopped(stop, fault, gdbstub::SIG_TRAP);
                }
            }
            if (at >= end)
                return s;
            continue;
        default:
            if (stop.kind == Emulator::StopKind::Faulted && emulator_.exit().exited) {
                // The firmware ended the run: the client hears of the
                // program's exit, not of a stop.
                Slice s;
                s.passEnded = true;
                s.result = m_.stopResult(fault);
                return s;
            }
            return stopped(stop, fault);
        }
    }
}

Debuggable::Slice ReverseDebugger::reverseRun(bool step, bool resume, uint64_t cycles) {
    beginHistory();
    if (resume && emulator_.cycles() >= present_ && presentState_.empty())
        presentState_ = m_.snapshot();  // leaving the present: it is restored when the client goes
    m_.setReplaying(true);
    if (step)
        return reverseStep();
    return reverseContinue(resume, cycles);
}
Debuggable::Slice ReverseDebugger::stopped(const Emulator::DebugStop& stop, const std::string& fault, int signal) {
    Slice s;
    s.stopped = true;
    if (stop.kind == Emulator::StopKind::Faulted)
        s.result = {false, fault};
    s.why = DebugTarget::stopReason(stop, fault);
    if (signal)
        s.why = {signal};
    return s;
}

// The history begins with the client's first run (its first checkpoint
// the moment the client found), and an edit of the debugger's since the
// last run ends the future after it.
void ReverseDebugger::beginHistory() {
    if (history_.empty()) {
        edited_ = false;
        reported_ = m_.passCount();
        present_ = emulator_.cycles();
        checkpoint(false);
        return;
    }
    if (!edited_)
        return;
    edited_ = false;
    history_.dropAfter(emulator_.cycles());
    // The passes from here on run anew: their ends are reported again.
    reported_ = std::min(reported_, m_.passCount());
    present_ = emulator_.cycles();
    presentState_.clear();
    checkpoint(true);
}

void ReverseDebugger::checkpoint(bool edit) {
    DebugHistory::Checkpoint k;
    k.cycles = emulator_.cycles();
    k.instructions = emulator_.instructions();
    k.passes = m_.passCount();
    k.edit = edit;
    k.state = m_.snapshot();
    history_.add(std::move(k));
    nextCheckpoint_ = emulator_.cycles() + DebugHistory::INTERVAL;
}

void ReverseDebugger::restoreAt(uint64_t cycles) { m_.restore(history_.before(cycles, true)->state); }

// Runs on to the first instruction boundary at or after `cycles`, past
// break- and watchpoints.
void ReverseDebugger::replayTo(uint64_t cycles) {
    std::string fault;
    while (emulator_.cycles() < cycles)
        if (m_.advance(false, true, cycles - emulator_.cycles(), fault).kind == Emulator::StopKind::Faulted)
            return;
}

// One step on, over the pass ends on the way and over the break- and
// watchpoints of this very moment (which a replay arriving here has not
// stopped at).
Emulator::DebugStop ReverseDebugger::stepOnce(std::string& fault) {
    const uint64_t from = emulator_.cycles();
    Emulator::DebugStop stop;
    bool first = true;
    do {
        stop = m_.advance(true, first, 0, fault);
        first = false;
    } while (stop.kind == Emulator::StopKind::PassEnded ||
             ((stop.kind == Emulator::StopKind::Breakpoint || stop.kind == Emulator::StopKind::Watchpoint) &&
              emulator_.cycles() == from));
    return stop;
}

Debuggable::Slice ReverseDebugger::atBeginning() {
    m_.restore(history_.oldest().state);
    Slice s;
    s.stopped = true;
    s.why.historyBegin = true;
    return s;
}

// Back to the moment the instruction before this one began: the
// boundary before it where a step stops, with the instructions run one
// fewer. From the newest checkpoint before it, replayed to a little
// before it (further back when that is too close: the last instruction
// may have slept, or taken an interrupt), the rest in single steps.
Debuggable::Slice ReverseDebugger::reverseStep() {
    const uint64_t now = emulator_.cycles(), ran = emulator_.instructions();
    const DebugHistory::Checkpoint& first = history_.oldest();
    if (now <= first.cycles || ran <= first.instructions)
        return atBeginning();
    const uint64_t wanted = ran - 1;
    const DebugHistory::Checkpoint* from = history_.before(now, false, wanted + 1);
    if (!from)
        return atBeginning();
    std::string fault;
    Emulator::DebugStop stop;
    stop.kind = Emulator::StopKind::Step;
    if (from->instructions == wanted) {
        // The checkpoint is at the boundary wanted: at the step's stop
        // there, or before an interrupt taken at it.
        m_.restore(from->state);
        stop = stepOnce(fault);
        if (emulator_.instructions() != wanted)
            m_.restore(from->state);
        return stopped(stop, fault, gdbstub::SIG_TRAP);
    }
    for (uint64_t margin = 64;; margin *= 8) {
        m_.restore(from->state);
        if (now - from->cycles > margin)
            replayTo(now - margin);
        if (emulator_.instructions() < wanted)
            break;
    }
    while (emulator_.instructions() < wanted) {
        stop = stepOnce(fault);
        if (stop.kind == Emulator::StopKind::Faulted)
            break;
    }
    return stopped(stop, fault, gdbstub::SIG_TRAP);
}

// Back to the latest break- or watchpoint hit before this moment: the
// stretches between checkpoints replayed newest first, each run through
// with the points set and its hits noted, until one has a hit; the run
// then goes to the last of them. At most about `cycles` replayed per
// call; the search goes on in the next.
Debuggable::Slice ReverseDebugger::reverseContinue(bool resume, uint64_t cycles) {
    if (resume) {
        const uint64_t now = emulator_.cycles();
        if (now <= history_.oldest().cycles)
            return atBeginning();
        scan_ = {};
        scan_.until = now;
        beginStretch(history_.before(now, false)->cycles);
    }
    // The budget counts the cycles replayed: the moment itself jumps
    // back with each stretch.
    uint64_t left = cycles ? cycles : UINT64_MAX;
    std::string fault;
    for (;;) {
        const uint64_t now = emulator_.cycles();
        if (now < scan_.until) {
            if (left == 0)
                return {};
            const Emulator::DebugStop stop = m_.advance(false, true, std::min(scan_.until - now, left), fault);
            left -= std::min(left, emulator_.cycles() - now);
            if (stop.kind == Emulator::StopKind::Breakpoint || stop.kind == Emulator::StopKind::Watchpoint) {
                ++scan_.stops;
                if (emulator_.cycles() < scan_.until) {
                    scan_.hit = scan_.stops;
                    scan_.hitStop = stop;
                }
            } else if (stop.kind == Emulator::StopKind::Faulted) {
                scan_.until = now;  // cannot happen before the present; the stretch ends here
            }
            continue;
        }
        if (!scan_.hit && scan_.atStart) {
            // The one hit is at the checkpoint itself, taken at a stop
            // there (a run from it goes past).
            restoreAt(scan_.from);
            if (scan_.startStop.kind == Emulator::StopKind::Watchpoint)
                stepOnce(fault);
            return stopped(scan_.startStop, fault);
        }
        if (scan_.hit) {
            // The stretch once more, to the hit's own stop: the same
            // state as there, down to a pass begun at a breakpoint on
            // its first instruction.
            restoreAt(scan_.from);
            for (uint64_t stops = 0; stops < scan_.hit && emulator_.cycles() < scan_.until;) {
                const Emulator::StopKind kind =
                    m_.advance(false, true, scan_.until - emulator_.cycles(), fault).kind;
                if (kind == Emulator::StopKind::Breakpoint || kind == Emulator::StopKind::Watchpoint)
                    ++stops;
                else if (kind == Emulator::StopKind::Faulted)
                    break;
            }
            // GDB steps over a watchpoint's access itself, backwards
            // too: the stop is reported after the access, so that its
            // step lands on the instruction that made it.
            if (scan_.hitStop.kind == Emulator::StopKind::Watchpoint)
                stepOnce(fault);
            return stopped(scan_.hitStop, fault);
        }
        if (scan_.from <= history_.oldest().cycles)
            return atBeginning();
        scan_.until = scan_.from;
        beginStretch(history_.before(scan_.from, false)->cycles);
    }
}

void ReverseDebugger::beginStretch(uint64_t from) {
    scan_.from = from;
    scan_.stops = scan_.hit = 0;
    restoreAt(from);
    scan_.atStart = emulator_.pointHere(scan_.startStop);
}

std::string ReverseDebugger::describeHistory() const {
    char text[400];
    if (history_.empty()) {
        snprintf(text, sizeof text, "history: none yet; it begins with the first step or continue\n");
        return text;
    }
    const DebugHistory::Checkpoint& first = history_.oldest();
    const uint64_t now = emulator_.cycles();
    char present[80] = "";
    if (!presentState_.empty())
        snprintf(present, sizeof present, ", and %zu KB holding the present", (presentState_.size() + 1023) / 1024);
    snprintf(text, sizeof text,
             "history: %zu checkpoints in %zu KB (at most %zu KB)%s; one every %llu cycles in the recent past\n"
             "history: from cycle %llu (pass %llu) to the present at cycle %llu; now at cycle %llu (pass %llu)\n",
             history_.count(), (history_.bytes() + 1023) / 1024, history_.budget() / 1024, present,
             static_cast<unsigned long long>(DebugHistory::INTERVAL),
             static_cast<unsigned long long>(first.cycles), static_cast<unsigned long long>(first.passes + 1),
             static_cast<unsigned long long>(present_), static_cast<unsigned long long>(now),
             static_cast<unsigned long long>(emulator_.passesEnded() + 1));
    return text;
}

}  // namespace machines
