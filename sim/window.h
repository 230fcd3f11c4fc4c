// The desktop window over the emulated panel.
#pragma once

#include "machine.h"
#include "options.h"

namespace sim {

// Runs until the window is closed (or --frames passes); returns the exit status.
int runWindow(const Options& options, Machine& machine);

}  // namespace sim
