// The firmware image run instruction by instruction on the emulated chip.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "machines/machine.h"

namespace machines {

struct FirmwareConfig {
    std::string image;  // the ELF file
    int32_t startFrame = 0;
    bool profile = false;  // count the cycles of each function
    uint64_t passBudget = 0;  // cycles a pass may take; 0: the emulator's default
    bool alignmentChecks = false;  // fault on unaligned loads and stores (slower)
};

// Loads the image; nullptr with one error line when it cannot be run.
std::unique_ptr<Machine> makeFirmwareMachine(const FirmwareConfig& config, std::string& error);

}  // namespace machines
