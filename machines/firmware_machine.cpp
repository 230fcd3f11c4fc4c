/*
 * Runs a firmware image pass by pass on the emulated chip with its panel, and keeps the pass
 * count, the held buttons and the last pass's figures. start() has to succeed first, as it makes
 * the emulator that passes, statistics and states need. A pass run whole by runPass or in slices
 * by advance is opened by beginPass and closed by endPass, which notify the observers. State is
 * kept in two forms: checked sections in saveState and loadState, and a compact in-process copy in
 * snapshot and restore for going back in time.
 */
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

// What the machine knows of the firmware's symbols: the start-frame cell,
// the stack's lower limit and the runtime's heap (what marks the passes is
// in pass_marks.h).
constexpr const char* START_FRAME_SYMBOL = "globe_start_frame";
// Mangled names of heapTop and heap in the runtime's unnamed namespace. They must follow any
// renaming there: without the first, finalStats() calls the heap unknown, and without the second
// its size can come only from the linker's symbols.
constexpr const char* HEAP_TOP_SYMBOL = "_ZN7runtime12_GLOBAL__N_17heapTopE";
constexpr const char* HEAP_SYMBOL = "_ZN7runtime12_GLOBAL__N_14heapE";

// "12.345": milliseconds at the chip's clock, to the microsecond.
std::string milliseconds(uint64_t cycles) {
    // Whole microseconds, the rest cut off: at 48 MHz, 592560 cycles / 48 is 12345 us, printed as
    // "12.345".
    const uint64_t us = cycles / (chip::CPU_HZ / 1000000);
    char buf[32];
    snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(us / 1000),
             static_cast<unsigned long long>(us % 1000));
    return buf;
}

}  // namespace

FirmwareMachine::FirmwareMachine(std::unique_ptr<ElfImage> image, const FirmwareConfig& config)
    : image_(std::move(image)), config_(config), chip_(panel_, [this](uint8_t b) {
          // These bytes went out when the pass first ran, so a replay must neither print them
          // again nor report them to the observers.
          if (replaying_)
              return;
          serial::putByte(b);
          for (PassObserver* o : observers_)
              o->serialSent(b);
      }) {}

FirmwareMachine::~FirmwareMachine() = default;

bool FirmwareMachine::start(EmulatorConfig emulation, std::string& error) {
    marked_ = markedStrobeCycles(image_->flash().data(), static_cast<uint32_t>(image_->flash().size()));
    // A strobeCycles of 0 means no override, and the image's mark applies. The one figure serves
    // for both the low and the high time of WR.
    const uint32_t cycles = config_.strobeCycles ? config_.strobeCycles : marked_;
    chip_.gpio.setCheck({cycles, cycles}, config_.busCheck);
    // Semihosting's output while the debugger replays the past was written
    // already: the front end's host is reached through one that drops it
    // then.
    if (emulation.semihosting) {
        host_.to = emulation.semihosting;
        // A pointer to the flag, not its value, so the host follows later calls of setReplaying()
        // by itself. A set host_.to also tells saveState() that semihosting is in use.
        host_.replaying = &replaying_;
        emulation.semihosting = &host_;
    }
    emulator_ = Emulator::create(*image_, chip_, emulation, error);
    return emulator_ != nullptr;
}

void FirmwareMachine::removeObserver(PassObserver* observer) {
    // Not to be called from inside an observer's callback: the loops that notify the observers are
    // walking this same vector.
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

PassResult FirmwareMachine::runPass() {
    beginPass();
    std::string fault;
    const bool ok = emulator_->runPass(fault);
    // Closed even after a fault or an exit, so the broken pass is counted and last_ holds its
    // figures up to the stop.
    endPass();
    if (!ok)
        return stopResult(fault);
    return {};
}

bool FirmwareMachine::firmwareExit(int64_t& status) const {
    const Emulator::Exit& e = emulator_->exit();
    // The caller's status is left as it was when the firmware has not exited.
    if (e.exited)
        status = e.status;
    return e.exited;
}

// An exit by the firmware also gives a result that is not ok, since no further pass can follow;
// the exited flag tells it from a fault, and the text is then the exit's own line.
PassResult FirmwareMachine::stopResult(const std::string& fault) const {
    const Emulator::Exit& e = emulator_->exit();
    if (!e.exited)
        return {false, fault};
    PassResult r{false, e.line};
    r.exited = true;
    r.exitStatus = e.status;
    return r;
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
    // The totals since power-on (a run from a saved state goes on from the
    // state's).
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
    // The word is printed as it stands, so the runtime has to keep a count of bytes in heapTop,
    // not an address.
    const uint32_t used = top ? emulator_->readWord(top->address) : 0;
    uint32_t size = 0;
    const Symbol* start = image_->symbol("__heap_start");
    const Symbol* end = image_->symbol("__heap_end");
    // The linker's bounds go first. If either is missing or they enclose nothing, the size of the
    // heap object is used, and if that is missing too, only the bytes in use are printed.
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

// Where no symbol says where the stack ends, its depth is read from the top
// down to the first run of UNWRITTEN_RUN bytes still holding the reset's
// paint (data and the heap lie below such a gap).
uint32_t FirmwareMachine::rawStackDepth(uint32_t top) const {
    constexpr uint32_t PAINT = 0xA5A5A5A5;
    uint32_t run = 0, deepest = top;
    // With the top at 0x10002000 and only the two words below it written, deepest ends at
    // 0x10001FF8 and the depth is 8 bytes. A written word restarts the run, so painted gaps
    // shorter than UNWRITTEN_RUN count as stack. The bound keeps the address at or above RAM_BASE
    // after the subtraction.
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

// The rule, the run's narrowest WR pulse, gap and write period, where they
// were, and under --bus-check warn the pulses that broke the rule.
std::string FirmwareMachine::strobeLines() const {
    std::string out;
    char line[300];
    // start() gave the rule either the option's figure or marked_, so a rule that differs from
    // marked_ was set by hand.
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
    // References into the local copy f, which has to live as long as the rows.
    const struct {
        const char* what;
        const Gpio::Narrowest& n;
    } rows[] = {{"WR low", f.low}, {"WR high", f.high}, {"write period", f.period}};
    for (const auto& r : rows) {
        // Zero cycles stands for no measurement, as when the run wrote too little to the bus to
        // have one.
        if (!r.n.cycles) {
            snprintf(line, sizeof line, "LCD bus: narrowest %s: none\n", r.what);
        } else {
            // Where no symbol names the place (a raw image), its PC does.
            std::string where = emulator_->whereIs(r.n.pc);
            char pc[32];
            snprintf(pc, sizeof pc, "no function, PC 0x%08x", r.n.pc);
            if (where.empty())
                where = pc;
            // One cycle at 48 MHz is 1000 / 48 ns, so 3 cycles print as 62.5 ns.
            snprintf(line, sizeof line, "LCD bus: narrowest %s: %llu cycle%s = %.1f ns at 48 MHz, in %s\n", r.what,
                     static_cast<unsigned long long>(r.n.cycles), r.n.cycles == 1 ? "" : "s", r.n.cycles * 1e3 / 48.0,
                     where.c_str());
        }
        out += line;
    }
    return out;
}

// "LCD bus: N WR pulses under the rule, the first ...", without its newline.
std::string FirmwareMachine::ruleBreakLine() const {
    const Gpio::RuleBreaks& b = chip_.gpio.ruleBreaks();
    char line[400];
    if (!b.pulses) {
        snprintf(line, sizeof line, "LCD bus: no WR pulse under the rule");
    } else {
        const std::string where = emulator_->whereIs(b.firstPc);
        // The stored text of the first break starts with "LCD bus: " itself; the prefix is skipped
        // so that it does not appear twice in the line. A change to that prefix has to be made
        // here as well.
        snprintf(line, sizeof line, "LCD bus: %llu WR pulse%s under the rule, the first at cycle %llu, PC 0x%08x (%s): %s",
                 static_cast<unsigned long long>(b.pulses), b.pulses == 1 ? "" : "s",
                 static_cast<unsigned long long>(b.firstCycle), b.firstPc, where.empty() ? "no function" : where.c_str(),
                 b.first + strlen("LCD bus: "));
    }
    return line;
}

std::string FirmwareMachine::endOfRunWarning() {
    if (chip_.gpio.check() != BusCheck::Warn || !chip_.gpio.ruleBreaks().pulses)
        return {};
    return ruleBreakLine() + " (--bus-check warn)";
}

// The loadable bytes, whose digest a saved state names.
std::string_view FirmwareMachine::stateImage() const {
    // Capped at the buffer's size so the view cannot run past it. The view points into the image
    // and is valid only while the machine keeps it.
    const size_t used = std::min<size_t>(image_->flashUsed(), image_->flash().size());
    return std::string_view(reinterpret_cast<const char*>(image_->flash().data()), used);
}

void FirmwareMachine::saveState(std::vector<uint8_t>& out) {
    std::vector<uint8_t> body;
    StateWriter w(body);
    // loadState() reads these five back by position: passes, buttons, cycles, instructions, bus
    // writes.
    for (uint64_t v : {passes_, uint64_t{held_}, last_.cycles, last_.instructions, last_.busWrites})
        w.put(v);
    addSection(out, "PASS", body);
    // The writer stays bound to body, so it has to be emptied before each section or the earlier
    // bytes would be repeated in the next.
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

// Everything that can be refused is checked before the machine's own fields change, so a failed
// load leaves the machine as it was, with the reason in error.
bool FirmwareMachine::loadState(const uint8_t* data, size_t size, std::string& error) {
    std::vector<Section> sections;
    if (!splitSections(data, size, sections, error))
        return false;
    // Each lookup runs only if the one before succeeded, so error names the first section that is
    // missing.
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
    // A trial load into a throwaway panel: a bad section is found out here while panel_ is still
    // untouched.
    auto scratch = std::make_unique<Panel>();
    StateReader panelReader(panel->data, panel->size);
    scratch->loadState(panelReader);
    if (panelReader.ok() && panelReader.left())
        panelReader.fail("bytes past its end");
    if (!pr.ok() || !panelReader.ok()) {
        error = std::string("section ") + (pr.ok() ? "PANL: " + panelReader.error() : "PASS: " + pr.error());
        return false;
    }
    // Semihosting's handles and errno: a section of their own, in the states
    // of runs with --semihosting; without it they start afresh.
    Semihosting semihosting;
    // The section may be absent, so the message about a missing one goes into a string nobody
    // reads and not into error.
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
    // Told only once all the fields are in place, because an observer may ask for the pass count
    // at once. The loaded state is then the live present, so any replay ends.
    for (PassObserver* o : observers_)
        o->stateLoaded();
    setReplaying(false);
    return true;
}

// A pass a debugger stopped inside goes on with the buttons it began with;
// one an observer has seen begin before (the debugger's history) begins with
// the buttons it had then, and the others do not hear of it again.
void FirmwareMachine::beginPass() {
    // Lets advance() call this for every slice: inside a pass nothing is counted, announced or
    // pressed again.
    if (emulator_->inPass())
        return;
    // passes_ counts the passes that have ended, so the one about to begin is one more.
    const uint64_t pass = passes_ + 1;
    ButtonSet held = held_;
    bool replayed = false;
    // The first observer to claim the pass ends the asking, so held can be replaced by one
    // observer at most.
    for (PassObserver* o : observers_)
        replayed = replayed || o->passReplayed(pass, held);
    if (!replayed)
        for (PassObserver* o : observers_)
            o->passBegins(pass, held);
    // After the observers have been told, so that a recorder switched on for this pass also sees
    // the button edges that open it.
    applyButtons(held);
    start_ = {emulator_->cycles(), emulator_->instructions(), panel_.writes()};
}

void FirmwareMachine::endPass() {
    // The emulator's and the panel's counters run on from pass to pass, so the pass's own share is
    // the difference from beginPass().
    last_ = {emulator_->cycles() - start_.cycles, emulator_->instructions() - start_.instructions,
             panel_.writes() - start_.busWrites};
    // Before the observers are called: in passEnded they take the count for the number of this
    // pass.
    ++passes_;
    for (PassObserver* o : observers_)
        o->passEnded();
}

void FirmwareMachine::applyButtons(ButtonSet held) {
    uint32_t levels[Gpio::PORTS], buttonPins[Gpio::PORTS];
    buttonLevels(held, levels, buttonPins, Gpio::PORTS);
    uint32_t before[2], after[2];
    // Most passes change no button: a port whose inputs stay as they are is
    // left alone (its pins, the bus and a waveform would see nothing new).
    for (int p = 0; p < Gpio::PORTS; ++p) {
        // Only the button pins are replaced: inputs 1100 with button pins 0110 and levels 0010
        // become 1010 in binary.
        const uint32_t was = chip_.gpio.inputs(p), now = (was & ~buttonPins[p]) | levels[p];
        if (now != was)
            chip_.gpio.setInputs(p, now);
        // The emulator is told of ports 0 and 1 only, with the levels read back from the GPIO.
        // Both entries must be filled, so PORTS may not drop below 2.
        if (p < 2) {
            before[p] = was;
            after[p] = chip_.gpio.inputs(p);
        }
    }
    emulator_->inputsChanged(before, after);
}

Emulator::DebugStop FirmwareMachine::advance(bool step, bool resume, uint64_t cycles, std::string& fault) {
    beginPass();
    const Emulator::DebugStop stop = emulator_->debugRun(step, resume, cycles, fault);
    // A breakpoint, a step's end or a used-up cycle limit leaves the pass open, and the next call
    // goes on inside it with start_ unchanged.
    if (stop.kind == Emulator::StopKind::PassEnded)
        endPass();
    return stop;
}

std::vector<uint8_t> FirmwareMachine::snapshot() const {
    // Room for the length of the chip's state, known only after it is written: with 1000 bytes of
    // state the vector is 1008 long and the length is 1000. It is stored in the host's byte order,
    // which will do as the copy stays in this process.
    std::vector<uint8_t> out(sizeof(uint64_t));
    emulator_->saveState(out);
    const uint64_t length = out.size() - sizeof(uint64_t);
    memcpy(out.data(), &length, sizeof length);
    StateWriter w(out);
    panel_.saveState(w);
    // held_ is left out on purpose of the layout: a replayed pass gets its buttons from the
    // observer that recorded them, and held_ stays what is pressed now.
    w.put(passes_);
    for (const PassFigures* f : {&start_, &last_})
        for (uint64_t v : {f->cycles, f->instructions, f->busWrites})
            w.put(v);
    emulator_->semihosting().saveState(w);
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
    // The rest follows the chip's state without any names or marks, so the reads below must keep
    // exactly the order in which snapshot() wrote.
    StateReader r(state.data() + sizeof length + length, state.size() - sizeof length - length);
    panel_.loadState(r);
    r.get(passes_);
    for (PassFigures* f : {&start_, &last_})
        for (uint64_t* v : {&f->cycles, &f->instructions, &f->busWrites})
            r.get(*v);
    emulator_->semihosting().loadState(r);
}

void FirmwareMachine::setReplaying(bool on) {
    // More than a shortcut: a second switch-on would store the null recorder over liveRecorder_,
    // and the live one would be lost.
    if (on == replaying_)
        return;
    replaying_ = on;
    if (on) {
        liveRecorder_ = panel_.recorder();
        panel_.setRecorder(nullptr);
    } else {
        panel_.setRecorder(liveRecorder_);
    }
    // The flag and the recorder are already switched, so observers that ask replaying() get the
    // new answer.
    for (PassObserver* o : observers_)
        o->replayingChanged();
}

bool emulationFor(const ElfImage& image, const FirmwareConfig& config, EmulatorConfig& emulation, std::string& error) {
    emulation = config.emulation;
    if (!markPasses(image, config.passes, emulation, error))
        return false;
    // The stack's lower end, from the most exact source the image offers: a named limit, else the
    // end of the static data, else the end of the RAM the image claims.
    if (const Symbol* s = image.firstSymbol({"__stack_limit", "__StackLimit", "_sstack"}))
        emulation.stackBottom = s->address;
    else if (const Symbol* e = image.firstSymbol({"_ebss", "__bss_end__", "_end", "end"}))
        emulation.stackBottom = e->address;
    else
        emulation.stackBottom = image.ramClaimedEnd();
    if (config.startFrame != 0) {
        // The cell as the start-up keeps it on a warm start: its key, then the frame.
        const Symbol* cell = image.symbol(START_FRAME_SYMBOL);
        // A symbol smaller than the cell is refused too, as the preset would spill into whatever
        // the firmware keeps behind it.
        if (!cell || cell->size < sizeof(startframe::Cell)) {
            error = "--start-frame needs the firmware's start-frame cell, the symbol " + std::string(START_FRAME_SYMBOL);
            return false;
        }
        const startframe::Cell value{startframe::KEY, config.startFrame};
        emulation.presetAddress = cell->address;
        emulation.preset.resize(sizeof value);
        // Copied byte for byte, so the host has to lay out startframe::Cell just as the firmware
        // does.
        memcpy(emulation.preset.data(), &value, sizeof value);
    }
    return true;
}

std::unique_ptr<FirmwareMachine> makeFirmwareMachine(std::unique_ptr<ElfImage> image, const FirmwareConfig& config,
                                                     std::string& error) {
    EmulatorConfig emulation;
    // Has to come before the move below, which leaves image null.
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
