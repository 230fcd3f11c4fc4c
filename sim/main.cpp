// globe-demo: the demo on an emulated panel, headless or in a window, from
// the native build or from the firmware image on an emulated CPU.
#include <stdio.h>

#include <memory>

#include "machines/firmware_instruments.h"
#include "machines/firmware_machine.h"
#include "machines/native_machine.h"
#include "machines/reverse_debugger.h"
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
        frontend::printLine(message);
        return 2;
    case sim::ParseOutcome::Run:
        break;
    }

    // A recording that cannot be made is known before anything runs.
    if (!options.record.empty() && !sim::canRecord(options.record, message)) {
        frontend::printLine(message);
        return 2;
    }

    // The firmware's machine, with what the options attach to it: the
    // instruments for --itrace, --profile, --coverage and --vcd, and for --gdb the
    // reverse debugger, which the GDB server keeps.
    std::unique_ptr<machines::Machine> machine;
    machines::FirmwareMachine* firmware = nullptr;
    std::unique_ptr<machines::FirmwareInstruments> instruments;
    std::unique_ptr<sim::SemihostingConsole> console;
    if (options.runsFirmware()) {
        options.firmware.emulation.stop = &sim::stopRequest();
        if (options.semihosting) {
            console = std::make_unique<sim::SemihostingConsole>(options.firmware.image);
            options.semihostingConsole = console.get();
            options.firmware.emulation.semihosting = console.get();
        }
        std::unique_ptr<machines::FirmwareMachine> made = machines::makeFirmwareMachine(options.firmware, message);
        if (made && options.firmware.instrumented())
            instruments = machines::FirmwareInstruments::attach(*made, message);
        if (!made || (options.firmware.instrumented() && !instruments)) {
            frontend::printLine(message);
            return 2;
        }
        firmware = made.get();
        machine = std::move(made);
    } else {
        machine = std::make_unique<machines::NativeMachine>(options.native);
    }

    // --gdb: the firmware waits for the client, halted at its reset vector or
    // where the loaded state left it.
    std::unique_ptr<sim::GdbServer> gdb;
    if (!options.gdb.empty()) {
        gdb = std::make_unique<sim::GdbServer>();
        if (!gdb->listen(options.gdb, message)) {
            frontend::printLine(message);
            return 2;
        }
        if (firmware)
            gdb->attach(std::make_unique<machines::ReverseDebugger>(*firmware));
        frontend::printLine("waiting for GDB on " + gdb->address() + "; the firmware is halted " +
                       (options.loadState.empty() ? "at its reset vector" : "where the loaded state left it"));
    }

    const int status = options.headless ? sim::runHeadless(options, *machine, gdb.get(), instruments.get())
                                        : sim::runWindow(options, *machine, gdb.get(), instruments.get());
    // What is attached goes before the machine it is attached to.
    gdb.reset();
    instruments.reset();
    return status;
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
