// The firmware image run instruction by instruction on the emulated chip.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/machine.h"
#include "machines/pass_marks.h"
#include "machines/profile_report.h"

namespace machines {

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
};

// How the emulator runs `image`, from what its symbols say: where a pass
// begins (or the slices of time that are its passes), the stack's limit, the
// start frame written into its cell. False with one error line when a symbol
// the run needs is missing.
bool emulationFor(const fwemu::ElfImage& image, const FirmwareConfig& config, fwemu::EmulatorConfig& emulation,
                  std::string& error);

// Loads the image; nullptr with one error line when it cannot be run.
std::unique_ptr<Machine> makeFirmwareMachine(const FirmwareConfig& config, std::string& error);
// The same with the image already in memory (config.image is not read, and
// a profile names no source lines): the page's embedded one.
std::unique_ptr<Machine> makeFirmwareMachine(std::unique_ptr<fwemu::ElfImage> image, const FirmwareConfig& config,
                                             std::string& error);

}  // namespace machines
