#include "sim/run.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/host/host_platform.h"
#include "frontend/error_line.h"
#include "sim/semihosting_console.h"
#include "sim/state_file.h"
#include "sim/stop_signal.h"

namespace sim {

void Run::fail(const std::string& line) { frontend::printLine(line); }

namespace {

std::string stoppedLine(int sig) { return std::string("stopped by ") + signalName(sig) + "; nothing written"; }

// Writes `text` to standard output at once, so that a reader gone from a pipe
// shows as an error now and not when a buffer fills. False on a write error.
bool writeStdout(const std::string& text) {
    errno = 0;
    const bool ok = fputs(text.c_str(), stdout) != EOF && fflush(stdout) != EOF;
    if (!ok && !errno)
        errno = EIO;
    return ok;
}

std::string statsLine(int err) { return std::string("cannot write --stats to standard output: ") + strerror(err); }

}  // namespace

Run::~Run() { host::setSerialSink(nullptr); }

// The --press list of the passes as they finally ran, then their count as
// the line "frames N", which --press @FILE takes as --frames: the file alone
// plays the run again.
std::string Run::recordedInput() const {
    const std::string script = inputs_.script();
    return (script.empty() ? std::string() : script + "\n") + "frames " + std::to_string(passesThisRun()) + "\n";
}

bool Run::start() {
    std::string error;
    // The state first: a file that is not one leaves nothing written.
    if (!o_.loadState.empty()) {
        if (!loadStateFile(o_.loadState, machine_, error)) {
            fail(error);
            return false;
        }
        passes_ = firstPass_ = machine_.passCount();
    }
    // What prints on standard output itself: --stats, and the firmware's
    // semihosting output unless --semihosting-out takes it elsewhere.
    const char* stdoutTakenBy = o_.stats ? "--stats prints"
                                : o_.semihosting && o_.semihostingOut.empty() ? "the firmware's semihosting output goes"
                                                                              : nullptr;
    if (!outputs_.open(outputsOf(o_), inputsOf(o_), stdoutTakenBy, error)) {
        fail(stopSignal() ? stoppedLine(stopSignal()) : error);
        return false;
    }
    if (OutputFile* serial = outputs_.find("--serial"))
        host::setSerialSink(serial->stream());
    if (OutputFile* semihosting = outputs_.find("--semihosting-out"); semihosting && o_.semihostingConsole)
        o_.semihostingConsole->setOutput(semihosting->stream());
    // The instruction trace and a profile's time line are written as the
    // passes run, so that memory stays bounded however many there are.
    OutputFile* itrace = outputs_.find("--itrace");
    OutputFile* profile = outputs_.find("--profile");
    if (instruments_) {
        instruments_->setStreams(itrace ? itrace->stream() : nullptr, profile ? profile->stream() : nullptr);
        if (OutputFile* vcd = outputs_.find("--vcd"))
            instruments_->setVcdStream(vcd->stream());
    }
    if (OutputFile* record = outputs_.find("--record"); record && !recorder_.start(*record, o_.scale, error)) {
        fail(stopSignal() ? stoppedLine(stopSignal()) : error);
        return false;
    }
    return true;
}

void Run::beginPass(machines::ButtonSet hostHeld) {
    if (begun_)
        return;
    // Every pass is kept, each over the one before: any pass may turn out to
    // be the last, as a firmware that faults ends the run with that pass.
    // (Keeping a bus write is one store; the space is reused.)
    if (outputs_.has("--trace")) {
        lastPass_.clear();
        machine_.panel().setRecorder(&lastPass_);
    }
    const machines::ButtonSet held = hostHeld | o_.press.held(passes_);
    machine_.setButtons(held);
    if (outputs_.has("--record-input"))
        inputs_.record(passes_, held);
    passStart_ = now();
    begun_ = true;
}

bool Run::restoreState(const std::vector<uint8_t>& state, std::string& error) {
    if (!machine_.loadState(state.data(), state.size(), error))
        return false;
    passes_ = machine_.passCount();
    firstPass_ = std::min(firstPass_, passes_);
    inputs_.truncate(passes_);
    if (status_ == 1)
        status_ = 0;  // the fault is undone with the passes it ended
    return true;
}

Run::Pass Run::pass(machines::ButtonSet hostHeld) {
    if (stopSignal())
        return Pass::Stopped;
    beginPass(hostHeld);
    return endPass(machine_.runPass());
}

Run::Advance Run::advance(machines::ButtonSet hostHeld, int64_t budgetNs) {
    machines::Debuggable* target = gdb_ ? gdb_->target() : nullptr;
    if (target && !gdb_->inControl())
        gdb_->acceptWaiting();
    if (!target || !gdb_->inControl())
        return {true, pass(hostHeld), false};
    if (stopSignal())
        return {true, Pass::Stopped, false};
    beginPass(hostHeld);
    const GdbServer::Outcome o = gdb_->serve(*target, budgetNs);
    if (o.event == GdbServer::Event::Kill)
        return {false, Pass::Ran, true};
    if (o.event == GdbServer::Event::PassEnded)
        return {true, endPass(o.result), false};
    return {false, Pass::Ran, false};
}

Run::Pass Run::endPass(const machines::PassResult& result) {
    begun_ = false;
    machine_.panel().setRecorder(nullptr);
    lastFault_ = result.ok ? std::string() : result.fault;
    // The machine's count: a debugger's change in the past takes it back to
    // the passes run before that moment, and --frames counts them as they
    // finally ran.
    passes_ = machine_.passCount();
    firstPass_ = std::min(firstPass_, passes_ ? passes_ - 1 : 0);

    // A faulted pass is recorded too: it shows what was drawn before the fault.
    Pass outcome = Pass::Ran;
    if (recorder_.active()) {
        std::string error;
        if (!recorder_.addFrame(machine_.panel(), passStart_, error)) {
            // A stop signal that ended ffmpeg is told once, when the run ends.
            if (!stopSignal())
                fail(error);
            if (!o_.record.empty() && recorder_.path() == o_.record) {
                status_ = 2;
                outcome = Pass::OutputFailed;
            }
        }
    }
    if (!result.ok && stopSignal())
        return Pass::Stopped;  // the machine was told to stop in the pass
    if (const int err = host::serialWriteError(); !result.ok && err)
        return writeFailed("cannot write '" + o_.serial + "': " + strerror(err));
    if (const int err = o_.semihostingConsole ? o_.semihostingConsole->writeError() : 0)
        return writeFailed(std::string("cannot write the firmware's semihosting output to ") +
                           (o_.semihostingOut.empty() ? "standard output" : "'" + o_.semihostingOut + "'") + ": " +
                           strerror(err));
    if (!result.ok && result.exited) {
        if (!result.fault.empty())
            fail(result.fault);
        exitStatus_ = result.exitStatus;
        // The pass the firmware ended is a pass of the run, figures and all.
        if (o_.stats) {
            const std::string line = machine_.passStats();
            if (!line.empty() && !writeStdout(line + "\n"))
                return writeFailed(statsLine(errno));
        }
        return Pass::Exited;
    }
    if (!result.ok) {
        fail(result.fault);
        if (status_ == 0)
            status_ = 1;
        return Pass::Faulted;
    }
    if (o_.stats) {
        const std::string line = machine_.passStats();
        if (!line.empty() && !writeStats(passes_, line))
            return writeFailed(statsLine(errno));
    }
    if (const int err = host::serialWriteError())
        return writeFailed("cannot write '" + o_.serial + "': " + strerror(err));
    return outcome;
}

bool Run::writeStats(uint64_t pass, const std::string& line) {
    // The lines of an ended future go.
    heldStats_.erase(heldStats_.lower_bound(pass), heldStats_.end());
    if (debuggerInControl()) {
        heldStats_[pass] = line;
        // Bounded: far more passes than the debugger's history reaches back.
        constexpr size_t HELD_MAX = 100000;
        if (heldStats_.size() > HELD_MAX) {
            const bool ok = writeStdout(heldStats_.begin()->second + "\n");
            heldStats_.erase(heldStats_.begin());
            return ok;
        }
        return true;
    }
    return writeHeldStats() && writeStdout(line + "\n");
}

bool Run::writeHeldStats() {
    bool ok = true;
    for (const auto& [pass, line] : heldStats_)
        ok = ok && writeStdout(line + "\n");
    heldStats_.clear();
    return ok;
}

Run::Pass Run::writeFailed(const std::string& line) {
    fail(line);
    status_ = 2;
    return Pass::WriteFailed;
}

int Run::finish() {
    const int status = finishOutputs();
    if (gdb_)
        gdb_->runEnded(status);
    return status;
}

int Run::finishOutputs() {
    host::setSerialSink(nullptr);
    std::string error;
    if (!writeHeldStats() && !stopSignal()) {
        fail(statsLine(errno));
        status_ = 2;
    }
    if (!stopSignal() && recorder_.active() && !recorder_.finish(now(), error)) {
        fail(error);
        status_ = 2;
    }
    if (const int sig = stopSignal()) {
        // The outputs' temporaries go with them, ffmpeg with the recorder.
        recorder_.abandon();
        outputs_.discard();
        fail(stoppedLine(sig));
        return 128 + sig;
    }
    if (status_ == 2)
        return status_;
    // A fault still leaves the panel as it was drawn so far, to be looked at.
    if (instruments_)
        instruments_->finishStreams();
    if (!outputs_.deliverPanel(machine_.panel(), lastPass_, o_.scale, error) ||
        (outputs_.has("--profile") &&
         !outputs_.deliver("--profile", instruments_ ? instruments_->profile() : std::string(), error)) ||
        (outputs_.has("--coverage") &&
         !outputs_.deliver("--coverage", instruments_ ? instruments_->coverage() : std::string(), error)) ||
        (outputs_.has("--save-state") && !outputs_.deliver("--save-state", encodeStateFile(machine_), error)) ||
        (outputs_.has("--record-input") &&
         !outputs_.deliver("--record-input", recordedInput(), error)) ||
        (finalOutputs_ && !finalOutputs_(outputs_, error)) || !outputs_.commit(error)) {
        fail(error);
        return 2;
    }
    if (const std::string warning = machine_.endOfRunWarning(); !warning.empty())
        frontend::printLine(warning);
    if (o_.stats && !writeStdout(machine_.finalStats())) {
        fail(statsLine(errno));
        return 2;
    }
    fflush(stdout);
    return status_ == 0 && exitStatus_ >= 0 && firmwareExitIsStatus_ ? exitStatus_ : status_;
}

}  // namespace sim
