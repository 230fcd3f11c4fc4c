// One run of a machine, as both front ends drive it: the passes with the
// press script's buttons, the recording, the trace of the last pass, --stats,
// and the files written at the end. The window adds only its events, its
// pacing and its drawing.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machines/firmware_instruments.h"
#include "machines/machine.h"
#include "sim/gdb_server.h"
#include "sim/options.h"
#include "sim/recorder.h"
#include "sim/run_outputs.h"

namespace sim {

class Run {
public:
    Run(const Options& options, machines::Machine& machine) : o_(options), machine_(machine) {}
    ~Run();  // an unfinished run's outputs are removed, its ffmpeg stopped
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Loads --load-state's state, opens every output (the serial port's
    // among them) and starts --record. False after printing one error line
    // (then nothing has run or been written).
    bool start();

    // The clock the recordings are timed by, in ns: each pass's frame lasts
    // from the pass's start to the next one's. The window's is the host's
    // time; headless runs give the machine's time (the device's, or the
    // --clock-step, or 1/60 s a pass).
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    int64_t now() const { return clock_ ? clock_() : 0; }

    enum class Pass {
        Ran,
        Faulted,       // the machine stopped; no pass can follow
        OutputFailed,  // the --record recording failed; the machine can go on
        Stopped,       // a stop signal came: no pass ran, and none follows
        WriteFailed,   // --stats or the serial port could not be written: the run ends
        Exited,        // the firmware ended the run (a semihosting exit): finish() returns its status
    };
    // Runs the next pass with `hostHeld` added to the press script's buttons.
    // A failure is printed as one line.
    Pass pass(machines::ButtonSet hostHeld);

    // The same in pieces, for a pass a debugger runs a slice at a time:
    // beginPass() before its first slice (nothing when one is begun), then
    // endPass() with how it ended.
    void beginPass(machines::ButtonSet hostHeld);
    bool passBegun() const { return begun_; }
    Pass endPass(const machines::PassResult& result);

    // --gdb: while its client is in control, the passes go through it (and
    // the target it was given).
    void setDebugger(GdbServer* server) { gdb_ = server; }
    // --itrace, --profile and --coverage: the instruments the runner
    // attached to the machine, which write those outputs.
    void setInstruments(machines::FirmwareInstruments* instruments) { instruments_ = instruments; }
    bool debuggerInControl() const { return gdb_ && gdb_->inControl(); }
    struct Advance {
        bool passEnded = true;  // a pass ended: `outcome` says how
        Pass outcome = Pass::Ran;
        bool killed = false;    // the debugger's client ended the run
    };
    // A whole pass, or while a debugger is in control, up to `budgetNs` of
    // host time serving it (in which the pass under way may end).
    Advance advance(machines::ButtonSet hostHeld, int64_t budgetNs);

    // The number of the next pass: the passes run (from a loaded state's
    // count on), less those a restore went back over.
    uint64_t passes() const { return passes_; }
    // The passes run since the start, from the state the run started from.
    uint64_t passesThisRun() const { return passes_ - firstPass_; }
    // What --record-input writes.
    std::string recordedInput() const;

    // The machine's state now, and the same put back: the passes go on from
    // its pass (the buttons --record-input keeps for the passes after it are
    // dropped, as they run again; a fault in them no longer ends the run
    // with status 1). False with one line, nothing changed.
    void saveState(std::vector<uint8_t>& out) {
        out.clear();
        machine_.saveState(out);
    }
    bool restoreState(const std::vector<uint8_t>& state, std::string& error);
    machines::Machine& machine() { return machine_; }
    // The recording under way: --record's, or one the window started.
    Recorder& recorder() { return recorder_; }

    // The fault line of the last pass, when the machine stopped in it.
    const std::string& lastFault() const { return lastFault_; }

    // Called when the outputs are written, before they are put in place, to
    // add outputs of its own to them (all are written or none): false with
    // one line.
    void setFinalOutputs(std::function<bool(RunOutputs&, std::string&)> f) { finalOutputs_ = std::move(f); }
    // The firmware's own exit (semihosting) is the process's exit status,
    // unless something else judges it (a scenario's expectations).
    void setFirmwareExitIsStatus(bool on) { firmwareExitIsStatus_ = on; }

    // Ends the recording, writes the outputs and the --stats summary.
    // Returns the exit status: 0 done, 1 the machine faulted, 2 an output
    // failed (and then the other outputs are not written either), 128 + the
    // signal when a stop signal came (and nothing is written).
    int finish();

private:
    void fail(const std::string& line);
    Pass writeFailed(const std::string& line);
    // A pass's --stats line. While a debugger's client is in control the
    // lines are held back, as a change it makes in the past ends the passes
    // after that moment and they run anew: the lines written are those of
    // the passes as they finally ran, each once. False when a write failed.
    bool writeStats(uint64_t pass, const std::string& line);
    bool writeHeldStats();
    int finishOutputs();

    const Options& o_;
    machines::Machine& machine_;
    RunOutputs outputs_;
    Recorder recorder_;
    std::vector<uint32_t> lastPass_;
    uint64_t passes_ = 0, firstPass_ = 0;
    frontend::PressLog inputs_;  // --record-input's
    int status_ = 0;
    int exitStatus_ = -1;  // the firmware's own exit status, once it exited
    bool firmwareExitIsStatus_ = true;
    bool begun_ = false;
    int64_t passStart_ = 0;  // on clock_
    std::function<int64_t()> clock_;
    GdbServer* gdb_ = nullptr;
    machines::FirmwareInstruments* instruments_ = nullptr;
    std::string lastFault_;
    std::function<bool(RunOutputs&, std::string&)> finalOutputs_;
    std::map<uint64_t, std::string> heldStats_;  // by pass number
};

}  // namespace sim
