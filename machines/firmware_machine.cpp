#include "machines/firmware_machine.h"

#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <numeric>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/bus_vcd.h"
#include "machines/debug_history.h"
#include "machines/debug_target.h"
#include "machines/debuggable.h"
#include "machines/instruction_trace.h"
#include "machines/profile_report.h"
#include "machines/source_lines.h"
#include "machines/image_digest.h"
#include "machines/state_sections.h"
#include "panel/state_stream.h"

#include "contracts/start_frame_cell.h"
#include "engine/serial.h"

namespace machines {
using namespace fwemu;
namespace {

// What the machine knows of the firmware's symbols: the start-frame cell,
// the stack's lower limit and the runtime's heap (what marks the passes is
// in pass_marks.h).
constexpr const char* START_FRAME_SYMBOL = "globe_start_frame";
constexpr const char* HEAP_TOP_SYMBOL = "_ZN7runtime12_GLOBAL__N_17heapTopE";
constexpr const char* HEAP_SYMBOL = "_ZN7runtime12_GLOBAL__N_14heapE";


// "12.345": milliseconds at the chip's clock, to the microsecond.
std::string milliseconds(uint64_t cycles) {
    const uint64_t us = cycles / (chip::CPU_HZ / 1000000);
    char buf[32];
    snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(us / 1000),
             static_cast<unsigned long long>(us % 1000));
    return buf;
}

class FirmwareMachine : public Machine, public Debuggable {
    uint32_t marked_ = DEFAULT_STROBE_CYCLES;  // the image's strobe width (its mark)

public:
    // What the serial port sends while the debugger replays the past was
    // sent already.
    explicit FirmwareMachine(std::unique_ptr<ElfImage> image)
        : image_(std::move(image)), chip_(panel_, [this](uint8_t b) {
              if (replaying_)
                  return;
              serial::putByte(b);
              if (vcd_)
                  vcd_->serialByte(emulator_->cycles(), serialBitCycles(), b);
          }) {}

    bool start(EmulatorConfig config, std::string& error) {
        marked_ = markedStrobeCycles(image_->flash().data(), static_cast<uint32_t>(image_->flash().size()));
        const uint32_t cycles = config_.strobeCycles ? config_.strobeCycles : marked_;
        chip_.gpio.setCheck({cycles, cycles}, config_.busCheck);
        // Semihosting's output while the debugger replays the past was
        // written already: the front end's host is reached through one that
        // drops it then.
        if (config.semihosting) {
            host_.to = config.semihosting;
            host_.replaying = &replaying_;
            config.semihosting = &host_;
        }
        emulator_ = Emulator::create(*image_, chip_, config, error);
        if (emulator_)
            target_ = std::make_unique<DebugTarget>(
                *emulator_, chip_, [this] { return emulator_->cycles(); },
                DebugTarget::History{[this] { edited_ = true; }, [this] { return describeHistory(); }});
        return emulator_ != nullptr;
    }

    void setButtons(ButtonSet held) override { held_ = held; }

    PassResult runPass() override {
        beginPass();
        std::string fault;
        const bool ok = emulator_->runPass(fault);
        endPass();
        if (!ok)
            return failed(fault);
        return {};
    }

    // How a run that stopped ended: the firmware's own exit, or a fault.
    PassResult failed(const std::string& fault) const {
        const Emulator::Exit& e = emulator_->exit();
        if (!e.exited)
            return {false, fault};
        PassResult r{false, e.line};
        r.exited = true;
        r.exitStatus = e.status;
        return r;
    }

    // 48 MHz: 125 ns every 6 cycles.
    int64_t deviceTimeNs() const override { return static_cast<int64_t>(emulator_->cycles() * 125 / 6); }
    int64_t lastPassCycles() const override { return static_cast<int64_t>(last_.cycles); }

    bool firmwareExit(int64_t& status) const override {
        const Emulator::Exit& e = emulator_->exit();
        if (e.exited)
            status = e.status;
        return e.exited;
    }
    const std::string* semihostingOutput() const override { return host_.to ? &host_.kept : nullptr; }

    Debuggable* debuggable() override { return this; }
    gdbstub::Target& target() override { return *target_; }

    // The client has gone: back to the moment the run had reached, if it
    // looked at the past, and its history goes with it.
    void release() override {
        emulator_->clearDebugPoints();
        if (!edited_ && emulator_->cycles() < present_ && !presentState_.empty())
            restore(presentState_);
        edited_ = false;
        history_.clear();
        presentState_.clear();
        setReplaying(false);
    }

    // A run forward. Behind the present it replays what ran before (the
    // passes' buttons as they were, nothing sent or traced again, pass ends
    // not reported again) up to the present, and goes on from there; at an
    // edit of the debugger's it takes the edited state. In the present it
    // takes a checkpoint every DebugHistory::INTERVAL cycles.
    Slice debugRun(bool step, bool resume, uint64_t cycles) override {
        beginHistory();
        const uint64_t end = cycles ? emulator_->cycles() + cycles : UINT64_MAX;
        for (bool first = true;; first = false) {
            const uint64_t now = emulator_->cycles();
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
            setReplaying(past);
            std::string fault;
            const Emulator::DebugStop stop = advance(step, resume && first, until - now, fault);
            const uint64_t at = emulator_->cycles();
            if (!past && at > present_) {
                present_ = at;
                presentState_.clear();
            }
            Slice s;
            switch (stop.kind) {
            case Emulator::StopKind::PassEnded:
                if (passes_ <= reported_)
                    continue;  // reported when it first ended
                reported_ = passes_;
                s.passEnded = true;
                return s;
            case Emulator::StopKind::SliceEnded:
                if (past) {
                    const DebugHistory::Checkpoint* edit = history_.before(at, true);
                    if (edit && edit->edit && edit->cycles == at) {
                        restore(edit->state);
                        if (step)
                            return stopped(stop, fault, gdbstub::SIG_TRAP);
                    }
                }
                if (at >= end)
                    return s;
                continue;
            default:
                if (stop.kind == Emulator::StopKind::Faulted && emulator_->exit().exited) {
                    // The firmware ended the run: the client hears of the
                    // program's exit, not of a stop.
                    Slice s;
                    s.passEnded = true;
                    s.result = failed(fault);
                    return s;
                }
                return stopped(stop, fault);
            }
        }
    }

    Slice reverseRun(bool step, bool resume, uint64_t cycles) override {
        beginHistory();
        if (resume && emulator_->cycles() >= present_ && presentState_.empty())
            presentState_ = snapshot();  // leaving the present: it is restored when the client goes
        setReplaying(true);
        if (step)
            return reverseStep();
        return reverseContinue(resume, cycles);
    }

    Panel& panel() override { return panel_; }

    int64_t clockNow() const override {
        return static_cast<int64_t>(emulator_->cyclesSinceReset() / chip::CYCLES_PER_MS);
    }

    Clock clock() const override { return Clock::Device; }

    std::string passStats() override {
        char buf[160];
        snprintf(buf, sizeof buf, "pass %llu: %llu cycles, %s ms at 48 MHz, %llu bus writes, %llu instructions",
                 static_cast<unsigned long long>(passes_), static_cast<unsigned long long>(last_.cycles),
                 milliseconds(last_.cycles).c_str(), static_cast<unsigned long long>(last_.busWrites),
                 static_cast<unsigned long long>(last_.instructions));
        return buf;
    }

    std::string finalStats() override {
        std::string out;
        char line[160];
        // The totals since power-on (a run from a saved state goes on from
        // the state's).
        snprintf(line, sizeof line, "passes: %llu, %llu cycles = %s ms at 48 MHz, %llu bus writes, %llu instructions\n",
                 static_cast<unsigned long long>(passes_), static_cast<unsigned long long>(emulator_->cycles()),
                 milliseconds(emulator_->cycles()).c_str(), static_cast<unsigned long long>(panel_.writes()),
                 static_cast<unsigned long long>(emulator_->instructions()));
        out += line;
        const Emulator::StackUse s = emulator_->stackUse();
        if (image_->raw())
            snprintf(line, sizeof line,
                     "stack: about %u bytes at most below 0x%08x (a raw image names no stack limit: measured down to "
                     "the first %u bytes never written)\n",
                     rawStackDepth(s.top), s.top, UNWRITTEN_RUN);
        else
            snprintf(line, sizeof line, "stack: %u bytes at most, of %u (0x%08x down to 0x%08x)%s\n", s.deepest,
                     s.top - s.bottom, s.top, s.bottom, s.deepest >= s.top - s.bottom ? ", reached its limit" : "");
        out += line;
        const Symbol* top = image_->symbol(HEAP_TOP_SYMBOL);
        const uint32_t used = top ? emulator_->readWord(top->address) : 0;
        uint32_t size = 0;
        const Symbol* start = image_->symbol("__heap_start");
        const Symbol* end = image_->symbol("__heap_end");
        if (start && end && end->address > start->address)
            size = end->address - start->address;
        else if (const Symbol* heap = image_->symbol(HEAP_SYMBOL))
            size = heap->size;
        if (!top)
            snprintf(line, sizeof line, "heap: unknown (no heap symbols in the image)\n");
        else if (size)
            snprintf(line, sizeof line, "heap: %u bytes in use, of %u\n", used, size);
        else
            snprintf(line, sizeof line, "heap: %u bytes in use\n", used);
        out += line;
        out += strobeLines();
        return out;
    }

    // Where no symbol says where the stack ends, its depth is read from the
    // top down to the first run of UNWRITTEN_RUN bytes still holding the
    // reset's paint (data and the heap lie below such a gap).
    static constexpr uint32_t UNWRITTEN_RUN = 256;
    uint32_t rawStackDepth(uint32_t top) const {
        constexpr uint32_t PAINT = 0xA5A5A5A5;
        uint32_t run = 0, deepest = top;
        for (uint32_t a = top & ~3u; a >= chip::RAM_BASE + 4 && run < UNWRITTEN_RUN;) {
            a -= 4;
            if (emulator_->readWord(a) == PAINT) {
                run += 4;
            } else {
                run = 0;
                deepest = a;
            }
        }
        return top - deepest;
    }

    // The rule, the run's narrowest WR pulse, gap and write period, where
    // they were, and under --bus-check warn the pulses that broke the rule.
    std::string strobeLines() const {
        std::string out;
        char line[300];
        const StrobeRule rule = chip_.gpio.rule();
        const char* check = chip_.gpio.check() == BusCheck::Strict ? "strict"
                            : chip_.gpio.check() == BusCheck::Warn ? "warn"
                                                                   : "off";
        snprintf(line, sizeof line, "LCD bus: rule WR low %u cycles, high %u (%s), check %s\n", rule.wrLowCycles,
                 rule.wrHighCycles,
                 rule.wrLowCycles != marked_ ? "set by hand"
                 : marked_ == DEFAULT_STROBE_CYCLES ? "the default: the image has no strobe mark"
                                                    : "the image's strobe mark",
                 check);
        out += line;
        if (chip_.gpio.check() == BusCheck::Warn) {
            out += ruleBreakLine();
            out += "\n";
        }
        const Gpio::StrobeFigures f = chip_.gpio.narrowest();
        const struct {
            const char* what;
            const Gpio::Narrowest& n;
        } rows[] = {{"WR low", f.low}, {"WR high", f.high}, {"write period", f.period}};
        for (const auto& r : rows) {
            if (!r.n.cycles) {
                snprintf(line, sizeof line, "LCD bus: narrowest %s: none\n", r.what);
            } else {
                // Where no symbol names the place (a raw image), its PC does.
                std::string where = emulator_->whereIs(r.n.pc);
                char pc[32];
                snprintf(pc, sizeof pc, "no function, PC 0x%08x", r.n.pc);
                if (where.empty())
                    where = pc;
                snprintf(line, sizeof line, "LCD bus: narrowest %s: %llu cycle%s = %.1f ns at 48 MHz, in %s\n", r.what,
                         static_cast<unsigned long long>(r.n.cycles), r.n.cycles == 1 ? "" : "s",
                         r.n.cycles * 1e3 / 48.0, where.c_str());
            }
            out += line;
        }
        return out;
    }

    // "LCD bus: N WR pulses under the rule, the first ...", without its
    // newline.
    std::string ruleBreakLine() const {
        const Gpio::RuleBreaks& b = chip_.gpio.ruleBreaks();
        char line[400];
        if (!b.pulses) {
            snprintf(line, sizeof line, "LCD bus: no WR pulse under the rule");
        } else {
            const std::string where = emulator_->whereIs(b.firstPc);
            snprintf(line, sizeof line, "LCD bus: %llu WR pulse%s under the rule, the first at cycle %llu, PC 0x%08x (%s): %s",
                     static_cast<unsigned long long>(b.pulses), b.pulses == 1 ? "" : "s",
                     static_cast<unsigned long long>(b.firstCycle), b.firstPc,
                     where.empty() ? "no function" : where.c_str(), b.first + strlen("LCD bus: "));
        }
        return line;
    }

    std::string endOfRunWarning() override {
        if (chip_.gpio.check() != BusCheck::Warn || !chip_.gpio.ruleBreaks().pulses)
            return {};
        return ruleBreakLine() + " (--bus-check warn)";
    }

    std::string profile() override {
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

    std::string coverage() override { return config_.coverage ? coverageLcov(profileSource()) : std::string(); }

    void configure(const FirmwareConfig& config, std::unique_ptr<SourceLines> lines) {
        config_ = config;
        profiling_ = config.emulation.profile;
        lines_ = std::move(lines);
    }

    void setStreams(FILE* itrace, FILE* profile) override {
        if (itrace && config_.itrace)
            itrace_ = std::make_unique<InstructionTraceWriter>(*image_, *emulator_, itrace);
        if (profile && profiling_ && config_.profileFormat == ProfileFormat::Trace) {
            timeline_ = std::make_unique<TraceWriter>(profile);
            timeline_->begin();
        }
    }

    void finishStreams() override {
        if (timeline_)
            timeline_->end();
        if (vcd_)
            vcd_->finish();
    }

    void setVcdStream(FILE* vcd) override {
        if (!vcd || !config_.vcdFirst)
            return;
        vcd_ = std::make_unique<BusVcd>(vcd, config_.vcdVector);
        chip_.gpio.setObserver(vcd_.get());
    }

    const char* stateKind() const override { return "firmware"; }
    uint64_t passCount() const override { return passes_; }

    std::string imageDigest() const override {
        const size_t used = std::min<size_t>(image_->flashUsed(), image_->flash().size());
        return sha256(image_->flash().data(), used);
    }

    void saveState(std::vector<uint8_t>& out) override {
        std::vector<uint8_t> body;
        StateWriter w(body);
        for (uint64_t v : {passes_, uint64_t{held_}, last_.cycles, last_.instructions, last_.busWrites})
            w.put(v);
        addSection(out, "PASS", body);
        body.clear();
        emulator_->saveState(body);
        addSection(out, "CHIP", body);
        body.clear();
        panel_.saveState(w);
        addSection(out, "PANL", body);
        if (host_.to) {
            body.clear();
            emulator_->semihosting().saveState(w);
            addSection(out, "SEMI", body);
        }
    }

    bool loadState(const uint8_t* data, size_t size, std::string& error) override {
        std::vector<Section> sections;
        if (!splitSections(data, size, sections, error))
            return false;
        const Section *pass = findSection(sections, "PASS", error),
                      *chip = pass ? findSection(sections, "CHIP", error) : nullptr,
                      *panel = chip ? findSection(sections, "PANL", error) : nullptr;
        if (!panel)
            return false;
        StateReader pr(pass->data, pass->size);
        uint64_t counts[5];
        for (uint64_t& v : counts)
            pr.get(v);
        if (pr.ok() && pr.left())
            pr.fail("bytes past its end");
        else if (counts[0] > MAX_STATE_PASSES)
            pr.fail("more passes than a run makes");
        else if (counts[1] & ~uint64_t{ALL_BUTTONS})
            pr.fail("a button the machine does not have");
        auto scratch = std::make_unique<Panel>();
        StateReader panelReader(panel->data, panel->size);
        scratch->loadState(panelReader);
        if (panelReader.ok() && panelReader.left())
            panelReader.fail("bytes past its end");
        if (!pr.ok() || !panelReader.ok()) {
            error = std::string("section ") + (pr.ok() ? "PANL: " + panelReader.error() : "PASS: " + pr.error());
            return false;
        }
        // Semihosting's handles and errno: a section of their own, in the
        // states of runs with --semihosting; without it they start afresh.
        Semihosting semihosting;
        std::string none;
        if (const Section* semi = findSection(sections, "SEMI", none)) {
            StateReader sr(semi->data, semi->size);
            semihosting.loadState(sr);
            if (sr.ok() && sr.left())
                sr.fail("bytes past its end");
            if (!sr.ok()) {
                error = "section SEMI: " + sr.error();
                return false;
            }
        }
        // The panel first (the chip's profile goes on from its write count);
        // the chip checks its own section whole and changes nothing when it
        // is bad, and the panel is then put back.
        std::vector<uint8_t> panelBefore;
        StateWriter keep(panelBefore);
        panel_.saveState(keep);
        StateReader panelAgain(panel->data, panel->size);
        panel_.loadState(panelAgain);
        if (!emulator_->loadState(chip->data, chip->size, error)) {
            StateReader back(panelBefore.data(), panelBefore.size());
            panel_.loadState(back);
            error = "section CHIP: " + error;
            return false;
        }
        emulator_->semihosting() = semihosting;
        passes_ = counts[0];
        held_ = static_cast<ButtonSet>(counts[1]);
        last_ = {counts[2], counts[3], counts[4]};
        if (!ranPasses_)
            runStart_ = passes_;
        // A debugger's history was of another run: the next one begins here.
        history_.clear();
        presentState_.clear();
        edited_ = false;
        setReplaying(false);
        return true;
    }

private:
    struct PassFigures {
        uint64_t cycles = 0, instructions = 0, busWrites = 0;
    };

    // A pass a debugger stopped inside goes on with the buttons it began
    // with; one the debugger's history has seen begin before begins with
    // the buttons it had then, and is not traced again.
    void beginPass() {
        if (emulator_->inPass())
            return;
        const uint64_t pass = passes_ + 1;
        ButtonSet held = held_;
        if (history_.buttons(pass, held)) {
            applyButtons(held);  // begun before in the debugger's history: not traced or profiled again
            start_ = {emulator_->cycles(), emulator_->instructions(), panel_.writes()};
            return;
        }
        if (!history_.empty())
            history_.recordButtons(pass, held);
        // --itrace-passes and --profile-passes count the run's own passes,
        // from the loaded state's on; such a run has no start-up pass to
        // leave out of the profile.
        ranPasses_ = true;
        const uint64_t ofRun = pass - runStart_;
        const uint64_t profileFirst = runStart_ && config_.profileStartupLeftOut ? 1 : config_.profileFirst;
        if (itrace_) {
            const bool traced = ofRun >= config_.itraceFirst && ofRun <= config_.itraceLast;
            if (traced)
                itrace_->pass(pass);
            traceSink_ = traced ? itrace_.get() : nullptr;
            emulator_->setInstructionTrace(replaying_ ? nullptr : traceSink_);
        }
        if (profiling_) {
            profiledPass_ = ofRun >= profileFirst && ofRun <= config_.profileLast;
            emulator_->setProfiling(profiledPass_);
        }
        if (vcd_)
            vcd_->setRecording(!replaying_ && ofRun >= config_.vcdFirst && ofRun <= config_.vcdLast,
                               emulator_->cycles());
        applyButtons(held);
        start_ = {emulator_->cycles(), emulator_->instructions(), panel_.writes()};
    }

    // The serial port's bit time in core cycles, from the registers that
    // set the baud rate: 16 x DL x (1 + DIVADDVAL / MULVAL) of USART0's
    // clock, which is the main clock over its divider, as the core's is
    // over its own; 0 while USART0's clock is off.
    uint64_t serialBitCycles() const {
        const uint64_t dl = chip_.usart.divisor(), fdr = chip_.usart.fractionalDivider();
        const uint64_t mul = fdr >> 4 & 0xF, add = fdr & 0xF;
        const uint64_t usartDiv = chip_.syscon.usartDivider(), coreDiv = chip_.syscon.coreDivider();
        if (!dl || !mul || !usartDiv || !coreDiv)
            return 0;
        const uint64_t num = 16 * dl * (mul + add) * usartDiv, den = mul * coreDiv;
        return (num + den / 2) / den;
    }

    void endPass() {
        last_ = {emulator_->cycles() - start_.cycles, emulator_->instructions() - start_.instructions,
                 panel_.writes() - start_.busWrites};
        ++passes_;
        if (profiledPass_ && !replaying_) {
            if (!profiledCount_)
                profiledFirst_ = passes_;
            profiledLast_ = passes_;
            ++profiledCount_;
            if (timeline_) {
                emulator_->takeSpans(spans_, samples_);
                for (const Profile::Span& open : emulator_->openSpans())
                    spans_.push_back(open);
                timeline_->pass(profileSource(), passes_, start_.cycles, emulator_->cycles(), spans_, samples_);
            }
        }
    }

    ProfileSource profileSource() const {
        ProfileSource s{*image_, emulator_->profile(), *lines_, config_.image};
        s.firstPass = profiledFirst_;
        s.lastPass = profiledLast_;
        s.passes = profiledCount_;
        s.startupLeftOut = config_.profileStartupLeftOut && passes_ > 1 && runStart_ == 0;
        return s;
    }

    void applyButtons(ButtonSet held) {
        uint32_t levels[Gpio::PORTS], buttonPins[Gpio::PORTS];
        buttonLevels(held, levels, buttonPins, Gpio::PORTS);
        uint32_t before[2], after[2];
        for (int p = 0; p < Gpio::PORTS; ++p) {
            const uint32_t was = chip_.gpio.inputs(p);
            if (p < 2)
                before[p] = was;
            chip_.gpio.setInputs(p, (was & ~buttonPins[p]) | levels[p]);
            if (p < 2)
                after[p] = chip_.gpio.inputs(p);
        }
        emulator_->inputsChanged(before, after);
    }

    // --- The debugger's history (debug_history.h) ---

    // One run of the emulator for the debugger, with the passes begun and
    // ended around it.
    Emulator::DebugStop advance(bool step, bool resume, uint64_t cycles, std::string& fault) {
        beginPass();
        const Emulator::DebugStop stop = emulator_->debugRun(step, resume, cycles, fault);
        if (stop.kind == Emulator::StopKind::PassEnded)
            endPass();
        return stop;
    }

    Slice stopped(const Emulator::DebugStop& stop, const std::string& fault, int signal = 0) {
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
    void beginHistory() {
        if (history_.empty()) {
            edited_ = false;
            reported_ = passes_;
            present_ = emulator_->cycles();
            checkpoint(false);
            return;
        }
        if (!edited_)
            return;
        edited_ = false;
        history_.dropAfter(emulator_->cycles());
        // The passes from here on run anew: their ends are reported again.
        reported_ = std::min(reported_, passes_);
        present_ = emulator_->cycles();
        presentState_.clear();
        checkpoint(true);
    }

    void checkpoint(bool edit) {
        DebugHistory::Checkpoint k;
        k.cycles = emulator_->cycles();
        k.instructions = emulator_->instructions();
        k.passes = passes_;
        k.edit = edit;
        k.state = snapshot();
        history_.add(std::move(k));
        nextCheckpoint_ = emulator_->cycles() + DebugHistory::INTERVAL;
    }

    // The machine's whole state: the emulator's (its length first), the
    // panel's, and the passes' figures.
    std::vector<uint8_t> snapshot() const {
        std::vector<uint8_t> out(sizeof(uint64_t));
        emulator_->saveState(out);
        const uint64_t length = out.size() - sizeof(uint64_t);
        memcpy(out.data(), &length, sizeof length);
        StateWriter w(out);
        panel_.saveState(w);
        w.put(passes_);
        for (const PassFigures* f : {&start_, &last_})
            for (uint64_t v : {f->cycles, f->instructions, f->busWrites})
                w.put(v);
        emulator_->semihosting().saveState(w);
        return out;
    }

    void restore(const std::vector<uint8_t>& state) {
        uint64_t length = 0;
        memcpy(&length, state.data(), sizeof length);
        std::string error;
        if (!emulator_->loadState(state.data() + sizeof length, length, error)) {
            // Our own snapshot, taken of this very emulator: it always loads.
            fprintf(stderr, "globe-demo: cannot go back in the debugger's history: %s\n", error.c_str());
            abort();
        }
        StateReader r(state.data() + sizeof length + length, state.size() - sizeof length - length);
        panel_.loadState(r);
        r.get(passes_);
        for (PassFigures* f : {&start_, &last_})
            for (uint64_t* v : {&f->cycles, &f->instructions, &f->busWrites})
                r.get(*v);
        emulator_->semihosting().loadState(r);
    }

    void restoreAt(uint64_t cycles) { restore(history_.before(cycles, true)->state); }

    // While the past is replayed nothing leaves the machine again: the
    // serial port is muted (see the constructor), the instruction trace and
    // the panel's recorder are let go.
    void setReplaying(bool on) {
        if (on == replaying_)
            return;
        replaying_ = on;
        if (on) {
            liveRecorder_ = panel_.recorder();
            panel_.setRecorder(nullptr);
            emulator_->setInstructionTrace(nullptr);
        } else {
            panel_.setRecorder(liveRecorder_);
            emulator_->setInstructionTrace(traceSink_);
        }
    }

    // Runs on to the first instruction boundary at or after `cycles`, past
    // break- and watchpoints.
    void replayTo(uint64_t cycles) {
        std::string fault;
        while (emulator_->cycles() < cycles)
            if (advance(false, true, cycles - emulator_->cycles(), fault).kind == Emulator::StopKind::Faulted)
                return;
    }

    // One step on, over the pass ends on the way and over the break- and
    // watchpoints of this very moment (which a replay arriving here has not
    // stopped at).
    Emulator::DebugStop stepOnce(std::string& fault) {
        const uint64_t from = emulator_->cycles();
        Emulator::DebugStop stop;
        bool first = true;
        do {
            stop = advance(true, first, 0, fault);
            first = false;
        } while (stop.kind == Emulator::StopKind::PassEnded ||
                 ((stop.kind == Emulator::StopKind::Breakpoint || stop.kind == Emulator::StopKind::Watchpoint) &&
                  emulator_->cycles() == from));
        return stop;
    }

    Slice atBeginning() {
        restore(history_.oldest().state);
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
    Slice reverseStep() {
        const uint64_t now = emulator_->cycles(), ran = emulator_->instructions();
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
            restore(from->state);
            stop = stepOnce(fault);
            if (emulator_->instructions() != wanted)
                restore(from->state);
            return stopped(stop, fault, gdbstub::SIG_TRAP);
        }
        for (uint64_t margin = 64;; margin *= 8) {
            restore(from->state);
            if (now - from->cycles > margin)
                replayTo(now - margin);
            if (emulator_->instructions() < wanted)
                break;
        }
        while (emulator_->instructions() < wanted) {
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
    Slice reverseContinue(bool resume, uint64_t cycles) {
        if (resume) {
            const uint64_t now = emulator_->cycles();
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
            const uint64_t now = emulator_->cycles();
            if (now < scan_.until) {
                if (left == 0)
                    return {};
                const Emulator::DebugStop stop = advance(false, true, std::min(scan_.until - now, left), fault);
                left -= std::min(left, emulator_->cycles() - now);
                if (stop.kind == Emulator::StopKind::Breakpoint || stop.kind == Emulator::StopKind::Watchpoint) {
                    ++scan_.stops;
                    if (emulator_->cycles() < scan_.until) {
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
                for (uint64_t stops = 0; stops < scan_.hit && emulator_->cycles() < scan_.until;) {
                    const Emulator::StopKind kind =
                        advance(false, true, scan_.until - emulator_->cycles(), fault).kind;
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

    void beginStretch(uint64_t from) {
        scan_.from = from;
        scan_.stops = scan_.hit = 0;
        restoreAt(from);
        scan_.atStart = emulator_->pointHere(scan_.startStop);
    }

    std::string describeHistory() const {
        char text[400];
        if (history_.empty()) {
            snprintf(text, sizeof text, "history: none yet; it begins with the first step or continue\n");
            return text;
        }
        const DebugHistory::Checkpoint& first = history_.oldest();
        const uint64_t now = emulator_->cycles();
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
                 static_cast<unsigned long long>(emulator_->passesEnded() + 1));
        return text;
    }

    // The front end's semihosting host, muted while the past is replayed.
    // It keeps the first MAX_KEPT bytes of standard output for the
    // scenario checks to match.
    struct ReplayHost : SemihostingHost {
        static constexpr size_t MAX_KEPT = 1u << 20;
        SemihostingHost* to = nullptr;
        const bool* replaying = nullptr;
        std::string kept;
        void output(int stream, const uint8_t* data, size_t size) override {
            if (*replaying)
                return;
            to->output(stream, data, size);
            if (stream == 1 && kept.size() < MAX_KEPT)
                kept.append(reinterpret_cast<const char*>(data), std::min(size, MAX_KEPT - kept.size()));
        }
        size_t input(uint64_t offset, uint8_t* out, size_t size) override { return to->input(offset, out, size); }
        uint32_t timeAtPowerOn() override { return to->timeAtPowerOn(); }
        std::string commandLine() override { return to->commandLine(); }
    } host_;

    std::unique_ptr<ElfImage> image_;
    Panel panel_;
    Chip chip_;
    std::unique_ptr<Emulator> emulator_;
    std::unique_ptr<DebugTarget> target_;
    FirmwareConfig config_;
    std::unique_ptr<SourceLines> lines_;
    bool profiling_ = false, profiledPass_ = false;
    uint64_t profiledFirst_ = 0, profiledLast_ = 0, profiledCount_ = 0;
    std::unique_ptr<InstructionTraceWriter> itrace_;
    std::unique_ptr<TraceWriter> timeline_;
    std::unique_ptr<BusVcd> vcd_;
    std::vector<Profile::Span> spans_;
    std::vector<Profile::Sample> samples_;
    ButtonSet held_ = 0;
    uint64_t passes_ = 0;
    // The passes before the run's first: a state loaded before any pass ran.
    uint64_t runStart_ = 0;
    bool ranPasses_ = false;
    PassFigures last_, start_;

    // The debugger's history. The present is the furthest moment run: the
    // run has heard of the passes up to it (reported_), and behind it runs
    // replay.
    DebugHistory history_;
    uint64_t present_ = 0, nextCheckpoint_ = 0, reported_ = 0;
    std::vector<uint8_t> presentState_;  // the present's state, while the debugger is in the past
    bool edited_ = false;                // the debugger changed the machine since the last run
    bool replaying_ = false;
    std::vector<uint32_t>* liveRecorder_ = nullptr;
    InstructionTraceWriter* traceSink_ = nullptr;  // the live pass's
    // A reverse continue under way: the stretch [from, until) being
    // searched, the break- and watchpoint stops in it so far, and which of
    // them is the latest hit before `until` (0: none).
    // A point at the stretch's first instruction is a hit there too.
    struct Scan {
        uint64_t from = 0, until = 0, stops = 0, hit = 0;
        Emulator::DebugStop hitStop, startStop;
        bool atStart = false;
    } scan_;
};

}  // namespace

bool emulationFor(const ElfImage& image, const FirmwareConfig& config, EmulatorConfig& emulation, std::string& error) {
    emulation = config.emulation;
    if (!markPasses(image, config.passes, emulation, error))
        return false;
    if (const Symbol* s = image.firstSymbol({"__stack_limit", "__StackLimit", "_sstack"}))
        emulation.stackBottom = s->address;
    else if (const Symbol* e = image.firstSymbol({"_ebss", "__bss_end__", "_end", "end"}))
        emulation.stackBottom = e->address;
    else
        emulation.stackBottom = image.ramClaimedEnd();
    if (config.startFrame != 0) {
        // The cell as the start-up keeps it on a warm start: its key, then the frame.
        const Symbol* cell = image.symbol(START_FRAME_SYMBOL);
        if (!cell || cell->size < sizeof(startframe::Cell)) {
            error = "--start-frame needs the firmware's start-frame cell, the symbol " + std::string(START_FRAME_SYMBOL);
            return false;
        }
        const startframe::Cell value{startframe::KEY, config.startFrame};
        emulation.presetAddress = cell->address;
        emulation.preset.resize(sizeof value);
        memcpy(emulation.preset.data(), &value, sizeof value);
    }
    return true;
}

namespace {

// The machine for `image`, with the line table `lines` (null: none, and the
// profile names no source lines).
std::unique_ptr<Machine> makeMachine(std::unique_ptr<ElfImage> image, const FirmwareConfig& config,
                                     std::unique_ptr<SourceLines> lines, std::string& error) {
    EmulatorConfig emulation;
    if (!emulationFor(*image, config, emulation, error))
        return nullptr;
    auto machine = std::make_unique<FirmwareMachine>(std::move(image));
    machine->configure(config, lines ? std::move(lines) : std::make_unique<SourceLines>());
    if (!machine->start(emulation, error))
        return nullptr;
    return machine;
}

}  // namespace

std::unique_ptr<Machine> makeFirmwareMachine(const FirmwareConfig& config, std::string& error) {
    std::unique_ptr<ElfImage> image = ElfImage::load(config.image, error);
    if (!image)
        return nullptr;
    EmulatorConfig emulation;
    if (!emulationFor(*image, config, emulation, error))
        return nullptr;
    // Source lines for the profile's formats and the coverage, from the file.
    std::unique_ptr<SourceLines> lines;
    if (config.emulation.profile && !image->raw()) {
        lines = SourceLines::load(config.image, error);
        if (!lines)
            return nullptr;
    }
    return makeMachine(std::move(image), config, std::move(lines), error);
}

std::unique_ptr<Machine> makeFirmwareMachine(std::unique_ptr<ElfImage> image, const FirmwareConfig& config,
                                             std::string& error) {
    return makeMachine(std::move(image), config, nullptr, error);
}

}  // namespace machines
