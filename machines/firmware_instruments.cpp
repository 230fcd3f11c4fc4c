/*
 * Turns the passes the machine runs into an instruction trace, a profile, coverage and a bus
 * waveform. The object registers itself as a pass observer; passBegins then switches each recorder
 * on or off for the coming pass by its place in the run, and passEnded counts the profiled passes
 * and feeds the time line. The streams have to be set before the first pass, because the recorders
 * are created there. During a replay the trace and the waveform are held off and no pass is
 * counted.
 */
#include "machines/firmware_instruments.h"

namespace machines {
using namespace fwemu;

std::unique_ptr<FirmwareInstruments> FirmwareInstruments::attach(FirmwareMachine& machine, std::string& error) {
    // Source lines for the profile's formats and the coverage, from the file.
    std::unique_ptr<SourceLines> lines;
    // Without a table null is passed on, and the constructor puts an empty SourceLines in its
    // place, so profileSource() can dereference lines_ unconditionally.
    if (machine.config().emulation.profile && !machine.image().raw()) {
        lines = SourceLines::load(machine.config().image, error);
        if (!lines)
            return nullptr;
    }
    return std::make_unique<FirmwareInstruments>(machine, std::move(lines));
}

FirmwareInstruments::FirmwareInstruments(FirmwareMachine& machine, std::unique_ptr<SourceLines> lines)
    : m_(machine), emulator_(machine.emulator()), config_(machine.config()),
      lines_(lines ? std::move(lines) : std::make_unique<SourceLines>()), profiling_(config_.emulation.profile),
      runStart_(machine.passCount()) {
    m_.addObserver(this);
}

FirmwareInstruments::~FirmwareInstruments() {
    // The emulator and the GPIO hold plain pointers to the writers owned here, so they are
    // detached before the members are destroyed. The machine must outlive this object.
    emulator_.setInstructionTrace(nullptr);
    if (vcd_)
        m_.chip().gpio.setObserver(nullptr);
    m_.removeObserver(this);
}

void FirmwareInstruments::setStreams(FILE* itrace, FILE* profile) {
    if (itrace && config_.itrace)
        itrace_ = std::make_unique<InstructionTraceWriter>(m_.image(), emulator_, itrace);
    if (profile && profiling_ && config_.profileFormat == ProfileFormat::Trace) {
        timeline_ = std::make_unique<TraceWriter>(profile);
        timeline_->begin();
    }
}

void FirmwareInstruments::setVcdStream(FILE* vcd) {
    if (!vcd || !config_.vcd || !config_.vcdFirst)
        return;
    vcd_ = std::make_unique<BusVcd>(vcd, config_.vcdVector);
    m_.chip().gpio.setObserver(vcd_.get());
}

void FirmwareInstruments::finishStreams() {
    if (timeline_)
        timeline_->end();
    if (vcd_)
        vcd_->finish();
}

void FirmwareInstruments::serialSent(uint8_t byte) {
    // The bit time is worked out afresh for each byte, so a change of baud rate during the run is
    // followed.
    if (vcd_)
        vcd_->serialByte(emulator_.cycles(), serialBitCycles(), byte);
}

// The serial port's bit time in core cycles, from the registers that set the
// baud rate: 16 x DL x (1 + DIVADDVAL / MULVAL) of USART0's clock, which is
// the main clock over its divider, as the core's is over its own; 0 while
// USART0's clock is off.
uint64_t FirmwareInstruments::serialBitCycles() const {
    const fwemu::Chip& chip = m_.chip();
    const uint64_t dl = chip.usart.divisor(), fdr = chip.usart.fractionalDivider();
    const uint64_t mul = fdr >> 4 & 0xF, add = fdr & 0xF;
    const uint64_t usartDiv = chip.syscon.usartDivider(), coreDiv = chip.syscon.coreDivider();
    if (!dl || !mul || !usartDiv || !coreDiv)
        return 0;
    // Multiplied out first and divided once, rounding to the nearest cycle: DL 11, MULVAL 3,
    // DIVADDVAL 1 and both dividers 1 give 704 / 3, which becomes 235.
    const uint64_t num = 16 * dl * (mul + add) * usartDiv, den = mul * coreDiv;
    return (num + den / 2) / den;
}

std::string FirmwareInstruments::profile() {
    if (!profiling_ || config_.profileFormat == ProfileFormat::Trace)
        return {};
    const ProfileSource source = profileSource();
    switch (config_.profileFormat) {
    case ProfileFormat::Callgrind:
        return profileCallgrind(source);
    case ProfileFormat::Collapsed:
        return profileCollapsed(source);
    default:
        return profileText(source);
    }
}

std::string FirmwareInstruments::coverage() {
    return config_.coverage ? coverageLcov(profileSource()) : std::string();
}

// --itrace-passes and --profile-passes count the run's own passes, from the
// loaded state's on; such a run has no start-up pass to leave out of the
// profile.
void FirmwareInstruments::passBegins(uint64_t pass, ButtonSet) {
    ranPasses_ = true;
    // Counts from 1: after a state saved at pass 40, pass 41 is the run's pass 1.
    const uint64_t ofRun = pass - runStart_;
    const uint64_t profileFirst = runStart_ && config_.profileStartupLeftOut ? 1 : config_.profileFirst;
    if (itrace_) {
        const bool traced = ofRun >= config_.itraceFirst && ofRun <= config_.itraceLast;
        if (traced)
            itrace_->pass(pass);
        // Remembered even while replaying, so that replayingChanged() can put the sink back when
        // the live pass goes on.
        traceSink_ = traced ? itrace_.get() : nullptr;
        emulator_.setInstructionTrace(m_.replaying() ? nullptr : traceSink_);
    }
    if (profiling_) {
        profiledPass_ = ofRun >= profileFirst && ofRun <= config_.profileLast;
        emulator_.setProfiling(profiledPass_);
    }
    if (vcd_)
        vcd_->setRecording(!m_.replaying() && ofRun >= config_.vcdFirst && ofRun <= config_.vcdLast,
                           emulator_.cycles());
}

void FirmwareInstruments::passEnded() {
    if (!profiledPass_ || m_.replaying())
        return;
    // The machine raises its count before it calls passEnded, so this is the number of the pass
    // that has just ended.
    const uint64_t passes = m_.passCount();
    if (!profiledCount_)
        profiledFirst_ = passes;
    profiledLast_ = passes;
    ++profiledCount_;
    if (timeline_) {
        // Spans still open at the end of the pass are added, so that calls which have not returned
        // appear in the time line too.
        emulator_.takeSpans(spans_, samples_);
        for (const Profile::Span& open : emulator_.openSpans())
            spans_.push_back(open);
        timeline_->pass(profileSource(), passes, m_.passStartCycles(), emulator_.cycles(), spans_, samples_);
    }
}

// Nothing is traced again while the past is replayed.
void FirmwareInstruments::replayingChanged() { emulator_.setInstructionTrace(m_.replaying() ? nullptr : traceSink_); }

void FirmwareInstruments::stateLoaded() {
    if (!ranPasses_)
        runStart_ = m_.passCount();
}

ProfileSource FirmwareInstruments::profileSource() const {
    ProfileSource s{m_.image(), emulator_.profile(), *lines_, config_.image};
    s.firstPass = profiledFirst_;
    s.lastPass = profiledLast_;
    s.passes = profiledCount_;
    s.startupLeftOut = config_.profileStartupLeftOut && m_.passCount() > 1 && runStart_ == 0;
    return s;
}

}  // namespace machines
