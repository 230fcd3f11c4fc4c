// The firmware machine as a GDB client sees it, with a history: checkpoints
// of the whole machine taken as it runs (debug_history.h), so that the
// client can step and continue backwards, and runs forward behind the
// present replay what ran before. Made by the GDB server's front end and
// attached to the machine, which it outlives not.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/emulator.h"
#include "machines/debug_history.h"
#include "machines/debug_target.h"
#include "machines/debuggable.h"
#include "machines/firmware_machine.h"

namespace machines {

class ReverseDebugger final : public Debuggable, private PassObserver {
public:
    explicit ReverseDebugger(FirmwareMachine& machine);
    ~ReverseDebugger() override;
    ReverseDebugger(const ReverseDebugger&) = delete;
    ReverseDebugger& operator=(const ReverseDebugger&) = delete;

    gdbstub::Target& target() override { return target_; }
    Slice debugRun(bool step, bool resume, uint64_t cycles) override;
    Slice reverseRun(bool step, bool resume, uint64_t cycles) override;
    void release() override;

private:
    // PassObserver: the buttons of the passes in the history, and a loaded
    // state that begins another run.
    bool passReplayed(uint64_t pass, ButtonSet& held) override;
    void passBegins(uint64_t pass, ButtonSet held) override;
    void stateLoaded() override;

    Slice stopped(const fwemu::Emulator::DebugStop& stop, const std::string& fault, int signal = 0);
    void beginHistory();
    void checkpoint(bool edit);
    void restoreAt(uint64_t cycles);
    void replayTo(uint64_t cycles);
    fwemu::Emulator::DebugStop stepOnce(std::string& fault);
    Slice atBeginning();
    Slice reverseStep();
    Slice reverseContinue(bool resume, uint64_t cycles);
    void beginStretch(uint64_t from);
    std::string describeHistory() const;

    FirmwareMachine& m_;
    fwemu::Emulator& emulator_;
    DebugTarget target_;

    // The present is the furthest moment run: the run has heard of the
    // passes up to it (reported_), and behind it runs replay.
    DebugHistory history_;
    uint64_t present_ = 0, nextCheckpoint_ = 0, reported_ = 0;
    std::vector<uint8_t> presentState_;  // the present's state, while the debugger is in the past
    bool edited_ = false;                // the debugger changed the machine since the last run
    // A reverse continue under way: the stretch [from, until) being
    // searched, the break- and watchpoint stops in it so far, and which of
    // them is the latest hit before `until` (0: none).
    // A point at the stretch's first instruction is a hit there too.
    struct Scan {
        uint64_t from = 0, until = 0, stops = 0, hit = 0;
        fwemu::Emulator::DebugStop hitStop, startStop;
        bool atStart = false;
    } scan_;
};

}  // namespace machines
