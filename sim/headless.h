// A run without a window: N passes, then the outputs that were asked for.
#pragma once

#include "machines/firmware_instruments.h"
#include "machines/machine.h"
#include "sim/gdb_server.h"
#include "sim/options.h"

namespace sim {

// Returns the process's exit status: 0 done, 1 the machine faulted, 2 an
// output could not be written. `gdb` and `instruments`, when given, are what
// the runner attached for --gdb and for the firmware's traces and profiles.
int runHeadless(const Options& options, machines::Machine& machine, GdbServer* gdb = nullptr,
                machines::FirmwareInstruments* instruments = nullptr);

}  // namespace sim
