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

// What the machine knows of the firmware's symbols: where a pass begins, the
// start-frame cell, the stack's lower limit and the runtime's heap.
constexpr const char* PASS_SYMBOL = "_ZN4Game4passEv";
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
public:
    explicit FirmwareMachine(std::unique_ptr<ElfImage> image)
        : image_(std::move(image)), chip_(panel_, [](uint8_t b) { serial::putByte(b); }) {}

    bool start(const EmulatorConfig& config, std::string& error) {
        emulator_ = Emulator::create(*image_, chip_, config, error);
        if (emulator_)
            target_ = std::make_unique<DebugTarget>(*emulator_, chip_, [this] { return emulator_->cycles(); });
        return emulator_ != nullptr;
    }

    void setButtons(ButtonSet held) override { held_ = held; }

    PassResult runPass() override {
        beginPass();
        std::string fault;
        const bool ok = emulator_->runPass(fault);
        endPass();
        if (!ok)
            return {false, fault};
        return {};
    }

    // 48 MHz: 125 ns every 6 cycles.
    int64_t deviceTimeNs() const override { return static_cast<int64_t>(emulator_->cycles() * 125 / 6); }

    Debuggable* debuggable() override { return this; }
    gdbstub::Target& target() override { return *target_; }
    void release() override { emulator_->clearDebugPoints(); }

    Slice debugRun(bool step, bool resume, uint64_t cycles) override {
        beginPass();
        std::string fault;
        const Emulator::DebugStop stop = emulator_->debugRun(step, resume, cycles, fault);
        Slice s;
        switch (stop.kind) {
        case Emulator::StopKind::PassEnded:
            endPass();
            s.passEnded = true;
            break;
        case Emulator::StopKind::SliceEnded:
            break;
        case Emulator::StopKind::Faulted:
            s.result = {false, fault};
            s.stopped = true;
            break;
        default:
            s.stopped = true;
            break;
        }
        if (s.stopped)
            s.why = DebugTarget::stopReason(stop, fault);
        return s;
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
        const Emulator::StackUse s = emulator_->stackUse();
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

    // The run's narrowest WR pulse, gap and write period, where they were.
    std::string strobeLines() const {
        const Gpio::StrobeFigures f = chip_.gpio.narrowest();
        const struct {
            const char* what;
            const Gpio::Narrowest& n;
        } rows[] = {{"WR low", f.low}, {"WR high", f.high}, {"write period", f.period}};
        std::string out;
        char line[200];
        for (const auto& r : rows) {
            if (!r.n.cycles) {
                snprintf(line, sizeof line, "LCD bus: narrowest %s: none\n", r.what);
            } else {
                const std::string where = emulator_->whereIs(r.n.pc);
                snprintf(line, sizeof line, "LCD bus: narrowest %s: %llu cycle%s = %.1f ns at 48 MHz, in %s\n", r.what,
                         static_cast<unsigned long long>(r.n.cycles), r.n.cycles == 1 ? "" : "s",
                         r.n.cycles * 1e3 / 48.0, where.empty() ? "no function" : where.c_str());
            }
            out += line;
        }
        return out;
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
        auto scratch = std::make_unique<Panel>();
        StateReader panelReader(panel->data, panel->size);
        scratch->loadState(panelReader);
        if (panelReader.ok() && panelReader.left())
            panelReader.fail("bytes past its end");
        if (!pr.ok() || !panelReader.ok()) {
            error = std::string("section ") + (pr.ok() ? "PANL: " + panelReader.error() : "PASS: " + pr.error());
            return false;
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
        passes_ = counts[0];
        held_ = static_cast<ButtonSet>(counts[1]);
        last_ = {counts[2], counts[3], counts[4]};
        if (!ranPasses_)
            runStart_ = passes_;
        return true;
    }

private:
    struct PassFigures {
        uint64_t cycles = 0, instructions = 0, busWrites = 0;
    };

    // A pass a debugger stopped inside goes on with the buttons it began with.
    void beginPass() {
        if (emulator_->inPass())
            return;
        const uint64_t pass = passes_ + 1;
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
            emulator_->setInstructionTrace(traced ? itrace_.get() : nullptr);
        }
        if (profiling_) {
            profiledPass_ = ofRun >= profileFirst && ofRun <= config_.profileLast;
            emulator_->setProfiling(profiledPass_);
        }
        applyButtons();
        start_ = {emulator_->cycles(), emulator_->instructions(), panel_.writes()};
    }

    void endPass() {
        last_ = {emulator_->cycles() - start_.cycles, emulator_->instructions() - start_.instructions,
                 panel_.writes() - start_.busWrites};
        ++passes_;
        if (profiledPass_) {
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

    void applyButtons() {
        uint32_t levels[Gpio::PORTS], buttonPins[Gpio::PORTS];
        buttonLevels(held_, levels, buttonPins, Gpio::PORTS);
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
    std::vector<Profile::Span> spans_;
    std::vector<Profile::Sample> samples_;
    ButtonSet held_ = 0;
    uint64_t passes_ = 0;
    // The passes before the run's first: a state loaded before any pass ran.
    uint64_t runStart_ = 0;
    bool ranPasses_ = false;
    PassFigures last_, start_;
};

}  // namespace

bool emulationFor(const ElfImage& image, const FirmwareConfig& config, EmulatorConfig& emulation, std::string& error) {
    emulation = config.emulation;
    const Symbol* pass = image.symbol(PASS_SYMBOL);
    if (!pass) {
        error = "firmware has no symbol " + std::string(PASS_SYMBOL) + " (Game::pass), which marks the passes";
        return false;
    }
    emulation.passAddress = pass->address & ~1u;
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
    if (config.emulation.profile) {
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
