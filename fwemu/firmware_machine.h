// The firmware image run instruction by instruction on an emulated CPU.
#pragma once

#include <memory>
#include <string>

#include "machine.h"
#include "options.h"

namespace fwemu {

// Loads the image named by options.firmware; nullptr with one error line
// when it cannot be run.
std::unique_ptr<sim::Machine> makeFirmwareMachine(const sim::Options& options, std::string& error);

}  // namespace fwemu
