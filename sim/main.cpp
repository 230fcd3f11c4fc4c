// globe-demo: the demo on an emulated panel, headless or in a window, from
// the native build or from the firmware image on an emulated CPU.
#include <stdio.h>

#include <memory>

#include "machines/firmware_machine.h"
#include "machines/native_machine.h"
#include "frontend/error_line.h"
#include "sim/gdb_server.h"
#include "sim/headless.h"
#include "sim/options.h"
#include "sim/recorder.h"
#include "sim/semihosting_console.h"
#include "sim/stop_signal.h"
#include "sim/window.h"

namespace {

int run(int argc, char** argv) {
    sim::Options options;
    std::string message;
    switch (sim::parseOptions(argc, argv, options, message)) {
    case sim::ParseOutcome::ExitOk:
        fputs(message.c_str(), stdout);
        return 0;
    case sim::ParseOutcome::ExitError:
        sim::printLine(message);
        return 2;
    case sim::ParseOutcome::Run:
        break;
    }

    // A recording that cannot be made is known before anything runs.
    if (!options.record.empty() && !sim::canRecord(options.record, message)) {
        sim::printLine(message);
        return 2;
    }

    std::unique_ptr<machines::Machine> machine;
    std::unique_ptr<sim::SemihostingConsole> console;
    if (options.runsFirmware()) {
        options.firmware.emulation.stop = &sim::stopRequest();
        if (options.semihosting) {
            console = std::make_unique<sim::SemihostingConsole>(options.firmware.image);
            options.semihostingConsole = console.get();
            options.firmware.emulation.semihosting = console.get();
        }
        machine = machines::makeFirmwareMachine(options.firmware, message);
        if (!machine) {
            sim::printLine(message);
            return 2;
        }
    } else {
        machine = std::make_unique<machines::NativeMachine>(options.native);
    }

    // --gdb: the firmware waits for the client, halted at its reset vector or
    // where the loaded state left it.
    std::unique_ptr<sim::GdbServer> gdb;
    if (!options.gdb.empty()) {
        gdb = std::make_unique<sim::GdbServer>();
        if (!gdb->listen(options.gdb, message)) {
            sim::printLine(message);
            return 2;
        }
        sim::printLine("waiting for GDB on " + gdb->address() + "; the firmware is halted " +
                       (options.loadState.empty() ? "at its reset vector" : "where the loaded state left it"));
    }

    return options.headless ? sim::runHeadless(options, *machine, gdb.get())
                            : sim::runWindow(options, *machine, gdb.get());
}

}  // namespace

int main(int argc, char** argv) {
    sim::catchStopSignals();
    const int status = run(argc, argv);
    // Everything is undone by now: the temporaries removed, ffmpeg stopped.
    if (const int sig = sim::stopSignal())
        sim::endBySignal(sig);
    return status;
}
