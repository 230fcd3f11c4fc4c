// The firmware image run instruction by instruction on the emulated chip: the
// chip, the panel on its bus, the passes and the machine's state. What looks
// at the run from outside (the reverse debugger, the instruments) is attached
// by the front ends as a pass observer; the machine owns none of it.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/machine.h"
#include "machines/pass_marks.h"

namespace machines {

// The formats of --profile (the instruments write them).
enum class ProfileFormat { Text, Callgrind, Collapsed, Trace };

// What a front end supplies for --semihosting (emulation.semihosting): the
// host's side of the firmware's console, clock and command line.
using SemihostingHost = fwemu::SemihostingHost;

struct FirmwareConfig {
    std::string image;  // the ELF file or raw flash image
    // What marks the passes (--pass-symbol, --slice-ms).
    PassMarks passes;
    int32_t startFrame = 0;
    // The emulator's settings (its pass budget, profiling, the stop request,
    // and whatever it adds), handed to it as they are; emulationFor() adds
    // what the image's symbols say.
    fwemu::EmulatorConfig emulation;
    // The instruction trace: passes itraceFirst to itraceLast (from 1).
    bool itrace = false;
    uint64_t itraceFirst = 0, itraceLast = 0;
    // The profile (emulation.profile): the passes whose costs count, from
    // 1; `profileStartupLeftOut` when the default left pass 1 out.
    uint64_t profileFirst = 1, profileLast = UINT64_MAX;
    bool profileStartupLeftOut = false;
    ProfileFormat profileFormat = ProfileFormat::Text;
    // --vcd: the passes vcdFirst to vcdLast (from 1) as a waveform.
    bool vcd = false;
    uint64_t vcdFirst = 0, vcdLast = 0;
    bool vcdVector = true;  // the data lines also as a 16-bit vector
    // --coverage: the source lines run (needs emulation.profile too).
    bool coverage = false;
    // --bus-check: what a write that breaks the LCD strobe rule does.
    fwemu::BusCheck busCheck = fwemu::BusCheck::Strict;
    // The rule's width in cycles; 0: the image's (the mark a wider build
    // leaves in its flash, panel/strobe_rule.h), which a run always takes.
    // Only tests set it, to hold an image to another rule than its own.
    uint32_t strobeCycles = 0;

    // The instruments are asked for: a trace, a profile, the coverage or the
    // bus's waveform.
    bool instrumented() const { return itrace || emulation.profile || coverage || vcd; }
};

// What hears of the passes from outside the machine: the debugger's history
// and the instruments. Each is told in the order attached.
class PassObserver {
public:
    virtual ~PassObserver() = default;
    // Before pass `pass` (from 1) begins: true when it began before and is
    // run again (the debugger replaying its history), with the buttons it
    // began with then put in `held`. Such a pass is not begun anew.
    virtual bool passReplayed(uint64_t pass, ButtonSet& held) {
        (void)pass;
        (void)held;
        return false;
    }
    // Pass `pass` begins for the first time, with `held`, before the
    // buttons reach the pins.
    virtual void passBegins(uint64_t pass, ButtonSet held) {
        (void)pass;
        (void)held;
    }
    // A pass ended: passCount() is its number.
    virtual void passEnded() {}
    // The machine began or ended a replay of the past (replaying()).
    virtual void replayingChanged() {}
    // The serial port sent a byte (not while the past is replayed).
    virtual void serialSent(uint8_t byte) { (void)byte; }
    // A saved state was loaded (loadState): the run goes on from its pass.
    virtual void stateLoaded() {}
};

class FirmwareMachine final : public Machine {
public:
    // What the serial port sends while the machine replays the past was
    // sent already: it is muted then.
    FirmwareMachine(std::unique_ptr<fwemu::ElfImage> image, const FirmwareConfig& config);
    ~FirmwareMachine() override;
    // Makes the emulator; false with one error line.
    bool start(fwemu::EmulatorConfig emulation, std::string& error);

    void setButtons(ButtonSet held) override { held_ = held; }
    PassResult runPass() override;
    Panel& panel() override { return panel_; }
    int64_t clockNow() const override;
    Clock clock() const override { return Clock::Device; }
    std::string passStats() override;
    std::string finalStats() override;
    std::string endOfRunWarning() override;
    // 48 MHz: 125 ns every 6 cycles.
    int64_t deviceTimeNs() const override { return static_cast<int64_t>(emulator_->cycles() * 125 / 6); }
    int64_t lastPassCycles() const override { return static_cast<int64_t>(last_.cycles); }
    bool firmwareExit(int64_t& status) const override;
    const std::string* semihostingOutput() const override { return host_.to ? &host_.kept : nullptr; }
    // How a run that stopped with `fault` ended: the firmware's own exit
    // (semihosting), or the fault.
    PassResult stopResult(const std::string& fault) const;
    void saveState(std::vector<uint8_t>& out) override;
    bool loadState(const uint8_t* data, size_t size, std::string& error) override;
    const char* stateKind() const override { return "firmware"; }
    std::string_view stateImage() const override;
    uint64_t passCount() const override { return passes_; }

    const fwemu::ElfImage& image() const { return *image_; }
    const FirmwareConfig& config() const { return config_; }
    fwemu::Emulator& emulator() { return *emulator_; }
    const fwemu::Emulator& emulator() const { return *emulator_; }
    fwemu::Chip& chip() { return chip_; }
    const fwemu::Chip& chip() const { return chip_; }

    // Observers, in the order told; each stays until removed, and outlives
    // its place here.
    void addObserver(PassObserver* observer) { observers_.push_back(observer); }
    void removeObserver(PassObserver* observer);

    // One run of the emulator for a debugger (Emulator::debugRun), with the
    // passes begun and ended around it.
    fwemu::Emulator::DebugStop advance(bool step, bool resume, uint64_t cycles, std::string& fault);

    // The machine's whole state, for the debugger's checkpoints: the
    // emulator's (its length first), the panel's and the passes' figures;
    // restore() puts one back (it always loads: it was taken of this very
    // machine).
    std::vector<uint8_t> snapshot() const;
    void restore(const std::vector<uint8_t>& state);

    // While the past is replayed nothing leaves the machine again: the
    // serial port is muted and the panel's recorder let go, and the
    // observers hear of it (the instruction trace is let go too).
    void setReplaying(bool on);
    bool replaying() const { return replaying_; }

    // The cycle count at the start of the pass under way, or of the last one.
    uint64_t passStartCycles() const { return start_.cycles; }

private:
    struct PassFigures {
        uint64_t cycles = 0, instructions = 0, busWrites = 0;
    };
    void beginPass();
    void endPass();
    void applyButtons(ButtonSet held);
    std::string strobeLines() const;
    std::string ruleBreakLine() const;
    // A raw image's stack depth: from the top down to the first run of this
    // many bytes never written.
    static constexpr uint32_t UNWRITTEN_RUN = 256;
    uint32_t rawStackDepth(uint32_t top) const;

    // The front end's semihosting host, muted while the past is replayed.
    // It keeps the first MAX_KEPT bytes of standard output for the scenario
    // checks to match.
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
    uint32_t marked_ = DEFAULT_STROBE_CYCLES;  // the image's strobe width (its mark)

    std::unique_ptr<fwemu::ElfImage> image_;
    FirmwareConfig config_;
    Panel panel_;
    fwemu::Chip chip_;
    std::unique_ptr<fwemu::Emulator> emulator_;
    std::vector<PassObserver*> observers_;
    ButtonSet held_ = 0;
    uint64_t passes_ = 0;
    PassFigures last_, start_;
    bool replaying_ = false;
    std::vector<uint32_t>* liveRecorder_ = nullptr;
};

// How the emulator runs `image`, from what its symbols say: where a pass
// begins (or the slices of time that are its passes), the stack's limit, the
// start frame written into its cell. False with one error line when a symbol
// the run needs is missing.
bool emulationFor(const fwemu::ElfImage& image, const FirmwareConfig& config, fwemu::EmulatorConfig& emulation,
                  std::string& error);

// Loads the image; nullptr with one error line when it cannot be run.
std::unique_ptr<FirmwareMachine> makeFirmwareMachine(const FirmwareConfig& config, std::string& error);
// The same with the image already in memory (config.image is not read): the
// page's embedded one.
std::unique_ptr<FirmwareMachine> makeFirmwareMachine(std::unique_ptr<fwemu::ElfImage> image,
                                                     const FirmwareConfig& config, std::string& error);

}  // namespace machines
