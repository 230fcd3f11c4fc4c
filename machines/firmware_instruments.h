// What the runner attaches to the firmware machine when the options ask for
// it: the instruction trace (--itrace), the profile (--profile, with its time
// line written as the run goes), the coverage (--coverage), with the image's
// line table they name source lines from, and the bus's waveform (--vcd).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/emulator.h"
#include "machines/bus_vcd.h"
#include "machines/firmware_machine.h"
#include "machines/instruction_trace.h"
#include "machines/profile_report.h"
#include "machines/source_lines.h"

namespace machines {

class FirmwareInstruments final : private PassObserver {
public:
    // Attaches them to `machine` with its config's settings, the line table
    // read from its image file when a profile or the coverage is asked for;
    // nullptr with one error line when the table cannot be read.
    static std::unique_ptr<FirmwareInstruments> attach(FirmwareMachine& machine, std::string& error);
    // The same with the line table given (null: none, and a profile names
    // no source lines).
    FirmwareInstruments(FirmwareMachine& machine, std::unique_ptr<SourceLines> lines);
    ~FirmwareInstruments() override;
    FirmwareInstruments(const FirmwareInstruments&) = delete;
    FirmwareInstruments& operator=(const FirmwareInstruments&) = delete;

    // Outputs written as the run goes, given before the first pass (null:
    // not asked for): the instruction trace and the profile's time line (in
    // the trace format). finishStreams() ends what they need ended, after
    // the last pass.
    void setStreams(FILE* itrace, FILE* profile);
    // --vcd: the LCD bus and the serial line as a waveform, written as the
    // passes run.
    void setVcdStream(FILE* vcd);
    void finishStreams();

    // After the last pass: the profile in its format (empty when it is
    // written as the run goes, a time line), and the lcov tracefile.
    std::string profile();
    std::string coverage();

private:
    void passBegins(uint64_t pass, ButtonSet held) override;
    void passEnded() override;
    void replayingChanged() override;
    void stateLoaded() override;
    void serialSent(uint8_t byte) override;
    ProfileSource profileSource() const;
    uint64_t serialBitCycles() const;

    FirmwareMachine& m_;
    fwemu::Emulator& emulator_;
    const FirmwareConfig& config_;
    std::unique_ptr<SourceLines> lines_;
    bool profiling_ = false, profiledPass_ = false;
    uint64_t profiledFirst_ = 0, profiledLast_ = 0, profiledCount_ = 0;
    std::unique_ptr<InstructionTraceWriter> itrace_;
    std::unique_ptr<TraceWriter> timeline_;
    std::unique_ptr<BusVcd> vcd_;
    std::vector<fwemu::Profile::Span> spans_;
    std::vector<fwemu::Profile::Sample> samples_;
    // The passes before the run's first: a state loaded before any pass ran.
    uint64_t runStart_ = 0;
    bool ranPasses_ = false;
    fwemu::InstructionSink* traceSink_ = nullptr;  // the live pass's
};

}  // namespace machines
