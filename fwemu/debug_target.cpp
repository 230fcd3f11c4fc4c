/*
 * Translates between the GDB stub's terms and the emulator's: break- and watchpoint requests go to
 * the emulator's own tables, monitor commands become text built from its counters, and a finished
 * run's stop becomes the signal or watchpoint hit that GDB is told. No state is kept here besides
 * the emulator reference, so each answer reflects the emulator at the time of the call.
 */
#include "fwemu/debug_target.h"

#include <stdio.h>

#include "fwemu/chip_map.h"

namespace fwemu {
namespace {

// False means the kind is no watchpoint; `out` is then left unset, so callers must read it only
// after true.
bool watchKind(gdbstub::PointKind kind, Emulator::WatchKind& out) {
    switch (kind) {
    case gdbstub::PointKind::WatchWrite:
        out = Emulator::WatchKind::Write;
        return true;
    case gdbstub::PointKind::WatchRead:
        out = Emulator::WatchKind::Read;
        return true;
    case gdbstub::PointKind::WatchAccess:
        out = Emulator::WatchKind::Access;
        return true;
    default:
        return false;
    }
}

}  // namespace

bool DebugTarget::insertPoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) {
    Emulator::WatchKind w;
    if (watchKind(kind, w))
        return e_.addWatchpoint(w, address, length);
    // Every kind that is not a watchpoint ends up here as the same sort of breakpoint, and
    // `length` is dropped.
    return e_.addBreakpoint(address);
}

// Must sort kinds exactly as insertPoint does, or a point would be looked up among the wrong sort
// and stay set.
bool DebugTarget::removePoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) {
    Emulator::WatchKind w;
    if (watchKind(kind, w))
        return e_.removeWatchpoint(w, address, length);
    return e_.removeBreakpoint(address);
}

// Commands match by their whole text. An unknown one returns false with `output` untouched.
bool DebugTarget::monitor(const std::string& command, std::string& output) {
    char line[200];
    // The pass now running, counted from 1: with 0 passes ended this is pass 1.
    const uint64_t pass = e_.passesEnded() + 1;
    if (command == "cycles") {
        snprintf(line, sizeof line, "cycles: %llu (pass %llu, %llu cycles into it)\n",
                 static_cast<unsigned long long>(e_.cycles()), static_cast<unsigned long long>(pass),
                 static_cast<unsigned long long>(e_.cycles() - e_.passStartCycles()));
        output = line;
        return true;
    }
    if (command == "stats") {
        const Emulator::StackUse s = e_.stackUse();
        // The milliseconds are integer arithmetic: 72,000 cycles at 48,000 per ms give 1, and the
        // remainder 24,000 * 1000 / 48,000 gives 500, printed as 1.500.
        snprintf(line, sizeof line,
                 "cycles: %llu since power-on, %llu since reset (%llu.%03llu ms at 48 MHz)\n"
                 "instructions: %llu\npass: %llu, %llu cycles into it\nstack: %u bytes at most, of %u\n",
                 static_cast<unsigned long long>(e_.cycles()), static_cast<unsigned long long>(e_.cyclesSinceReset()),
                 static_cast<unsigned long long>(e_.cyclesSinceReset() / chip::CYCLES_PER_MS),
                 static_cast<unsigned long long>(e_.cyclesSinceReset() % chip::CYCLES_PER_MS * 1000 / chip::CYCLES_PER_MS),
                 static_cast<unsigned long long>(e_.instructions()), static_cast<unsigned long long>(pass),
                 static_cast<unsigned long long>(e_.cycles() - e_.passStartCycles()), s.deepest, s.top - s.bottom);
        output = line;
        return true;
    }
    return false;
}

// `fault` is read only for a Faulted stop.
gdbstub::StopReason DebugTarget::stopReason(const Emulator::DebugStop& stop, const std::string& fault) {
    gdbstub::StopReason r;
    switch (stop.kind) {
    case Emulator::StopKind::Watchpoint:
        r.watch = true;
        r.watchKind = stop.watch == Emulator::WatchKind::Read     ? gdbstub::PointKind::WatchRead
                      : stop.watch == Emulator::WatchKind::Access ? gdbstub::PointKind::WatchAccess
                                                                  : gdbstub::PointKind::WatchWrite;
        r.watchAddress = stop.watchAddress;
        break;
    // The order of the tests matters: "breakpoint instruction" also contains "instruction", so it
    // has to be matched before the SIG_ILL test. A fault line with both "instruction" and "fetch"
    // is kept out of that test and, unless a later one matches, ends as SIG_SEGV.
    case Emulator::StopKind::Faulted:
        // What the fault was, in the signal a program on a host would get.
        if (fault.find("breakpoint instruction") != std::string::npos)
            r.signal = gdbstub::SIG_TRAP;
        else if (fault.find("unaligned") != std::string::npos)
            r.signal = gdbstub::SIG_BUS;
        else if (fault.find("instruction") != std::string::npos && fault.find("fetch") == std::string::npos)
            r.signal = gdbstub::SIG_ILL;  // undefined, breakpoint, not an M0+ instruction
        else if (fault.find("ARM state") != std::string::npos || fault.find("SVC") != std::string::npos)
            r.signal = gdbstub::SIG_ILL;
        else if (fault.find("no pass") != std::string::npos)
            r.signal = gdbstub::SIG_ALRM;
        else
            r.signal = gdbstub::SIG_SEGV;
        break;
    default:
        r.signal = gdbstub::SIG_TRAP;
        break;
    }
    return r;
}

}  // namespace fwemu
