// The desktop window over the emulated panel.
#pragma once

#include "machines/firmware_instruments.h"
#include "machines/machine.h"
#include "sim/gdb_server.h"
#include "sim/options.h"

namespace sim {

// Runs until the window is closed (or --frames passes); returns the exit
// status. `gdb` and `instruments` as for runHeadless.
int runWindow(const Options& options, machines::Machine& machine, GdbServer* gdb = nullptr,
              machines::FirmwareInstruments* instruments = nullptr);

}  // namespace sim
