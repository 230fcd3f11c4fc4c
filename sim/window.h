// The desktop window over the emulated panel.
#pragma once

#include "machines/machine.h"
#include "sim/gdb_server.h"
#include "sim/options.h"

namespace sim {

// Runs until the window is closed (or --frames passes); returns the exit status.
int runWindow(const Options& options, machines::Machine& machine, GdbServer* gdb = nullptr);

}  // namespace sim
