#include "machines/firmware_machine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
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

}  // namespace

FirmwareMachine::FirmwareMachine(std::unique_ptr<ElfImage> image, const FirmwareConfig& config)
    : image_(std::move(image)), config_(config), chip_(panel_, [this](uint8_t b) {
          if (!replaying_)
              serial::putByte(b);
      }) {}

FirmwareMachine::~FirmwareMachine() = default;

bool FirmwareMachine::start(const EmulatorConfig& emulation, std::string& error) {
    emulator_ = Emulator::create(*image_, chip_, emulation, error);
    return emulator_ != nullptr;
}

void FirmwareMachine::removeObserver(PassObserver* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

PassResult FirmwareMachine::runPass() {
    beginPass();
    std::string fault;
    const bool ok = emulator_->runPass(fault);
    endPass();
    if (!ok)
        return {false, fault};
    return {};
}

int64_t FirmwareMachine::clockNow() const {
    return static_cast<int64_t>(emulator_->cyclesSinceReset() / chip::CYCLES_PER_MS);
}

std::string FirmwareMachine::passStats() {
    char buf[160];
    snprintf(buf, sizeof buf, "pass %llu: %llu cycles, %s ms at 48 MHz, %llu bus writes, %llu instructions",
             static_cast<unsigned long long>(passes_), static_cast<unsigned long long>(last_.cycles),
             milliseconds(last_.cycles).c_str(), static_cast<unsigned long long>(last_.busWrites),
             static_cast<unsigned long long>(last_.instructions));
    return buf;
}

std::string FirmwareMachine::finalStats() {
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
std::string FirmwareMachine::strobeLines() const {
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
                     static_cast<unsigned long long>(r.n.cycles), r.n.cycles == 1 ? "" : "s", r.n.cycles * 1e3 / 48.0,
                     where.empty() ? "no function" : where.c_str());
        }
        out += line;
    }
    return out;
}

// The loadable bytes, whose digest a saved state names.
std::string_view FirmwareMachine::stateImage() const {
    const size_t used = std::min<size_t>(image_->flashUsed(), image_->flash().size());
    return std::string_view(reinterpret_cast<const char*>(image_->flash().data()), used);
}

void FirmwareMachine::saveState(std::vector<uint8_t>& out) {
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

bool FirmwareMachine::loadState(const uint8_t* data, size_t size, std::string& error) {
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
    for (PassObserver* o : observers_)
        o->stateLoaded();
    setReplaying(false);
    return true;
}

// A pass a debugger stopped inside goes on with the buttons it began with;
// one an observer has seen begin before (the debugger's history) begins with
// the buttons it had then, and the others do not hear of it again.
void FirmwareMachine::beginPass() {
    if (emulator_->inPass())
        return;
    const uint64_t pass = passes_ + 1;
    ButtonSet held = held_;
    bool replayed = false;
    for (PassObserver* o : observers_)
        replayed = replayed || o->passReplayed(pass, held);
    if (!replayed)
        for (PassObserver* o : observers_)
            o->passBegins(pass, held);
    applyButtons(held);
    start_ = {emulator_->cycles(), emulator_->instructions(), panel_.writes()};
}

void FirmwareMachine::endPass() {
    last_ = {emulator_->cycles() - start_.cycles, emulator_->instructions() - start_.instructions,
             panel_.writes() - start_.busWrites};
    ++passes_;
    for (PassObserver* o : observers_)
        o->passEnded();
}

void FirmwareMachine::applyButtons(ButtonSet held) {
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

Emulator::DebugStop FirmwareMachine::advance(bool step, bool resume, uint64_t cycles, std::string& fault) {
    beginPass();
    const Emulator::DebugStop stop = emulator_->debugRun(step, resume, cycles, fault);
    if (stop.kind == Emulator::StopKind::PassEnded)
        endPass();
    return stop;
}

std::vector<uint8_t> FirmwareMachine::snapshot() const {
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
    return out;
}

void FirmwareMachine::restore(const std::vector<uint8_t>& state) {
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
}

void FirmwareMachine::setReplaying(bool on) {
    if (on == replaying_)
        return;
    replaying_ = on;
    if (on) {
        liveRecorder_ = panel_.recorder();
        panel_.setRecorder(nullptr);
    } else {
        panel_.setRecorder(liveRecorder_);
    }
    for (PassObserver* o : observers_)
        o->replayingChanged();
}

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

std::unique_ptr<FirmwareMachine> makeFirmwareMachine(std::unique_ptr<ElfImage> image, const FirmwareConfig& config,
                                                     std::string& error) {
    EmulatorConfig emulation;
    if (!emulationFor(*image, config, emulation, error))
        return nullptr;
    auto machine = std::make_unique<FirmwareMachine>(std::move(image), config);
    if (!machine->start(emulation, error))
        return nullptr;
    return machine;
}

std::unique_ptr<FirmwareMachine> makeFirmwareMachine(const FirmwareConfig& config, std::string& error) {
    std::unique_ptr<ElfImage> image = ElfImage::load(config.image, error);
    if (!image)
        return nullptr;
    return makeFirmwareMachine(std::move(image), config, error);
}

}  // namespace machines
